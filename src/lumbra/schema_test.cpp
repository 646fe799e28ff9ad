// Field specifications and collection schemas: input -> schema or message.
#include "lumbra/schema.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace rz::lumbra {
namespace {

// The schema as compact JSON (proto names), or the error text.
std::string outcome(const Result<ms::CollectionSchema>& r) {
  // Success and failure both become one string, so each case compares against a single expected
  // text.
  if (!r) return "error: " + r.error().text();
  std::string json;
  google::protobuf::util::JsonPrintOptions o;
  // Proto names such as is_primary_key replace JSON camelCase. Fields at their zero value are not
  // printed, so a false primary flag or a disabled dynamic field leaves no key in the output.
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(*r, &json, o);
  return json;
}

TEST(Schema, DataTypes) {
  struct Case {
    const char* text;
    // Compared as the numeric ms::DataType value, so -1 can stand for refusal because it matches
    // no type.
    int type;  // -1: refused
  };
  // Outer spaces and any letter case are accepted, but an inner space is not a separator, so
  // "float vector" fails; the empty text fails too.
  const Case cases[] = {
      {"bool", 1},
      {"Boolean", 1},
      {"int8", 2},
      {"int16", 3},
      {"int32", 4},
      {" INT64 ", 5},
      {"float", 10},
      {"float32", 10},
      {"double", 11},
      {"float64", 11},
      {"string", 21},
      {"varchar", 21},
      {"json", 23},
      {"binaryvector", 100},
      {"binary_vector", 100},
      {"float_vector", 101},
      {"FloatVector", 101},
      {"text", -1},
      {"", -1},
      {"float vector", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseDataType(c.text);
    if (c.type < 0) {
      ASSERT_FALSE(t);
      // The message quotes the input unchanged, not the trimmed or lower-cased word.
      EXPECT_EQ(t.error().text(), std::string("unsupported field type '") + c.text + "'");
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(static_cast<int>(*t), c.type);
    }
  }
}

TEST(Schema, Build) {
  // Designated initialisers leave the rest at SchemaOptions defaults: a VarChar id with max length
  // 64, a FloatVector of dim 8, and dynamic fields enabled.
  const SchemaOptions defaults{.collection = "docs", .id_field = "id", .vector_field = "vector"};
  // Every case starts from its own copy of defaults, so no change leaks between cases.
  auto with = [&](auto change) {
    SchemaOptions o = defaults;
    change(o);
    return o;
  };
  // Setting only the --field list switches buildCollectionSchema into custom mode.
  auto fields = [&](std::vector<std::string> f) { return with([&](SchemaOptions& o) { o.fields = f; }); };
  struct Case {
    const char* name;
    SchemaOptions options;
    std::string out;
  };
  const Case cases[] = {
      {"default", defaults,
       R"({"name":"docs","fields":[{"name":"id","is_primary_key":true,"data_type":"VarChar","type_params":[{"key":"max_length","value":"64"}]},{"name":"vector","data_type":"FloatVector","type_params":[{"key":"dim","value":"8"}]}],"enable_dynamic_field":true})"},
      {"int64 key has no params; its max length is not checked", with([](SchemaOptions& o) {
         o.id_type = ms::Int64;
         o.id_max_length = 0;
         // Disabling dynamic fields makes enable_dynamic_field vanish from the expected JSON,
         // because false is the zero value.
         o.dynamic_fields = false;
         o.vector_type = ms::BinaryVector;
       }),
       R"({"name":"docs","fields":[{"name":"id","is_primary_key":true,"data_type":"Int64"},{"name":"vector","data_type":"BinaryVector","type_params":[{"key":"dim","value":"8"}]}]})"},
      {"dim first", with([](SchemaOptions& o) {
         // There are two faults at once; since dim is checked first, only its message appears.
         o.dim = 0;
         o.id_field = "";
       }),
       "error: --dim must be greater than 0"},
      {"empty names", with([](SchemaOptions& o) { o.vector_field = ""; }),
       "error: --id-field and --vector-field cannot be empty"},
      {"id type", with([](SchemaOptions& o) { o.id_type = ms::Int32; }),
       "error: --id-type supports only varchar or int64"},
      {"max length", with([](SchemaOptions& o) { o.id_max_length = -1; }),
       "error: --id-max-length must be greater than 0"},
      {"vector type", with([](SchemaOptions& o) { o.vector_type = ms::Int64; }),
       "error: --vector-type supports only float_vector or binary_vector"},
      {"custom, in flag order, params in given order",
       fields({"doc_id:varchar:pk:max_length=64", "vector:float_vector:dim=768", "category:varchar",
               "v2:float_vector:dim=4,metric=ip:dim=5"}),
       R"({"name":"docs","fields":[{"name":"doc_id","is_primary_key":true,"data_type":"VarChar","type_params":[{"key":"max_length","value":"64"}]},{"name":"vector","data_type":"FloatVector","type_params":[{"key":"dim","value":"768"}]},{"name":"category","data_type":"VarChar","type_params":[{"key":"max_length","value":"64"}]},{"name":"v2","data_type":"FloatVector","type_params":[{"key":"dim","value":"5"},{"key":"metric","value":"ip"}]}],"enable_dynamic_field":true})"},
      {"custom ignores the default-mode flags", with([](SchemaOptions& o) {
         // Spaces around each part are trimmed and "PK" matches in any case. The empty third part
         // of the second value is accepted, and its blank list items are skipped. dim 0 passing
         // shows the default-mode checks never run.
         o.fields = {" id : INT64 : PK ", "e:float_vector::dim=4, ,"};
         o.dim = 0;
       }),
       R"({"name":"docs","fields":[{"name":"id","is_primary_key":true,"data_type":"Int64"},{"name":"e","data_type":"FloatVector","type_params":[{"key":"dim","value":"4"}]}],"enable_dynamic_field":true})"},
      {"two pk", fields({"a:int64:pk", "b:int64:pk"}),
       "error: custom --field schema requires exactly one pk field; found 2"},
      {"no pk", fields({"a:int64"}), "error: custom --field schema requires exactly one pk field; found 0"},
      {"pk only in part 3", fields({"a:int64:dim=1:pk"}),
       "error: invalid type param 'pk' in --field 'a:int64:dim=1:pk'"},
      {"no dim", fields({"v:float_vector"}),
       "error: vector field 'v' requires dim type param (for example dim=768)"},
      {"param without =", fields({"x:int64:pk:dim"}),
       "error: invalid type param 'dim' in --field 'x:int64:pk:dim'"},
      {"metadata", fields({"x:int64: dim "}),
       "error: invalid --field metadata 'dim' in 'x:int64: dim '; expected 'pk' or key=value pairs"},
      {"no colon", fields({"x"}),
       "error: invalid --field format 'x'; expected name:type[:pk][:key=value,...]"},
      {"empty name", fields({" :int64:pk"}), "error: field name cannot be empty"},
      {"bad type", fields({"x:Text"}), "error: unsupported field type 'Text'"},
  };
  // The full JSON is compared, so field order, param order and omitted zero values are all
  // checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(buildCollectionSchema(c.options)), c.out);
  }
}

}  // namespace
}  // namespace rz::lumbra
