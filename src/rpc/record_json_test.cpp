/*
 * Tests the rz::rpc JSON writers and readers for protobuf messages: the record form from
 * record_json and record_json_compact, the full form from full_json, and read_record_json and
 * read_record_json_list reading the record form back. Most tests are case tables, where Make turns
 * a fill lambda into a factory for a fresh message of the row's type. Writer rows compare exact
 * text, and many also pin protobuf's own JSON mapping through Mapping to show where the two forms
 * differ. One test cross-checks full_json against protobuf's pure-Python JSON writer, which reads
 * a descriptor set built by protoc and hex-encoded messages sent on stdin. Reader rows check two
 * things: a successful read equals a prototype message, and a failed read leaves the target empty
 * with a one-line error.
 */
#include "rpc/record_json.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qorb_common.pb.h"
#include "qorb_ingest.pb.h"
#include "qorb_pipeline.pb.h"
#include "qorb_source.pb.h"
#include "qorb_storage.pb.h"
#include "qorb_tables.pb.h"
#include "qorb_vector.pb.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace {

namespace pb = google::protobuf;
namespace common = tavri::qorb::common::v1;
namespace source = tavri::qorb::source::v1;
namespace ingest = tavri::qorb::ingest::v1;
namespace pipeline = tavri::qorb::pipeline::v1;
namespace storage = tavri::qorb::storage::v1;
namespace tables = tavri::qorb::tables::v1;
namespace vector = tavri::qorb::vector::v1;

using Build = std::function<std::unique_ptr<pb::Message>()>;

// Builds a factory that creates a default T and applies fill, so case tables can hold rows of
// different message types behind one std::function signature.
template <typename T>
Build Make(std::function<void(T&)> fill) {
  // fill is captured by value, so the returned factory does not depend on the argument's lifetime.
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}

// Renders with protobuf's default JSON options, which use lowerCamel names, write int64 as strings
// and enums by name, and leave out default scalars, as the rows show with "totalCount":"5". A
// failed conversion is only a non-fatal expectation, and the partly filled text is still returned.
std::string Mapping(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

// Helper for map entries of google.protobuf.Value that must hold a number, such as the NaN rows.
pb::Value Number(double d) {
  pb::Value v;
  v.set_number_value(d);
  return v;
}

// NaN and the infinities split the two writers: the record form must fail on them, while full_json
// and the mapping write them as strings.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Record JSON
// ---------------------------------------------------------------------------

// Each row: the record JSON on one line (nullptr: rendering fails) and, where
// the row says something about it, protobuf's own JSON mapping of the same
// message.
TEST(RecordJson, AgainstTheMapping) {
  // One row per case. A null record means record_json_compact must return an error. A null mapping
  // means the mapping is not checked for that row.
  const struct {
    const char* name;
    Build build;
    const char* record;
    const char* mapping;
  } kCases[] = {
      {"held zero enum member",
       Make<common::TypeRef>([](auto& m) { m.set_primitive(common::TYPE_REF_PRIMITIVE_UNSPECIFIED); }),
       R"({"Kind":{"Primitive":0}})", R"({"primitive":"TYPE_REF_PRIMITIVE_UNSPECIFIED"})"},
      {"empty oneof group", Make<common::TypeRef>([](auto&) {}), R"({"Kind":null})", "{}"},
      {"optional present zero", Make<common::NumericConstraints>([](auto& m) { m.set_minimum(0); }),
       R"({"minimum":0})", R"({"minimum":0})"},
      {"optional absent", Make<common::NumericConstraints>([](auto&) {}), "{}", "{}"},
      {"int64 is a plain number", Make<common::PaginationResponse>([](auto& m) { m.set_total_count(5); }),
       R"({"total_count":5})", R"({"totalCount":"5"})"},
      {"int64 above 2^53 stays exact",
       Make<common::EnumVariant>([](auto& m) { m.set_value_integer((int64_t{1} << 53) + 1); }),
       R"({"Value":{"ValueInteger":9007199254740993}})", R"({"valueInteger":"9007199254740993"})"},
      {"present empty list message",
       Make<ingest::UpdateRuleRequest>([](auto& m) { m.mutable_include_patterns(); }),
       R"({"include_patterns":{}})", R"({"includePatterns":{}})"},
      {"absent list message", Make<ingest::UpdateRuleRequest>([](auto&) {}), "{}", "{}"},
      {"html characters escaped", Make<storage::Bucket>([](auto& m) { m.set_name("a<b>&"); }),
       R"({"name":"a\u003cb\u003e\u0026"})", nullptr},
      {"line separators escaped", Make<storage::Bucket>([](auto& m) { m.set_name("a\u2028b\u2029"); }),
       R"({"name":"a\u2028b\u2029"})", nullptr},
      {"invalid UTF-8 replaced", Make<storage::Bucket>([](auto& m) { m.set_name("a\xff"); }),
       "{\"name\":\"a\xEF\xBF\xBD\"}", nullptr},
      {"NaN fails", Make<common::NumericConstraints>([](auto& m) { m.set_maximum(kNaN); }), nullptr,
       R"({"maximum":"NaN"})"},
      {"infinity fails", Make<vector::SearchRequest>([](auto& m) { m.set_min_score(-kInf); }), nullptr,
       R"({"minScore":"-Infinity"})"},
      {"no member held", Make<tables::ExecuteResponse>([](auto&) {}), R"({"Result":null})", "{}"},
      {"empty message member", Make<tables::ExecuteResponse>([](auto& m) { m.mutable_query(); }),
       R"({"Result":{"Query":{}}})", R"({"query":{}})"},
      {"query result member", Make<tables::ExecuteResponse>([](auto& m) {
         // Rows are string elements, so the record form writes them as escaped JSON strings, not
         // as nested objects.
         m.mutable_query()->add_columns("a");
         m.mutable_query()->add_rows(R"({"a":1})");
         m.mutable_query()->set_row_count(1);
       }),
       R"({"Result":{"Query":{"columns":["a"],"rows":["{\"a\":1}"],"row_count":1}}})", nullptr},
      {"bytes member in declaration place", Make<vector::VectorRecord>([](auto& m) {
         // Set out of declaration order. The expected record puts the Dense group between id and
         // text, where the oneof is declared, while protobuf's mapping puts denseInt8 after text.
         m.set_id("r");
         m.set_text("t");
         m.set_dense_int8("\x01");
       }),
       R"({"id":"r","Dense":{"DenseInt8":"AQ=="},"text":"t"})",
       R"({"id":"r","text":"t","denseInt8":"AQ=="})"},
      {"empty string member written", Make<vector::SearchRequest>([](auto& m) { m.set_s3_key(""); }),
       R"({"Query":{"S3Key":""}})", R"({"s3Key":""})"},
      {"credential member", Make<source::StoreCredentialRequest>([](auto& m) { m.mutable_oauth2(); }),
       R"({"CredentialData":{"Oauth2":{}}})", R"({"oauth2":{}})"},
      {"script source member",
       Make<pipeline::CreatePipelineRequest>([](auto& m) { m.set_mervane_template(""); }),
       R"({"ScriptSource":{"MervaneTemplate":""}})", R"({"mervaneTemplate":""})"},
      {"enum as number", Make<tables::Column>([](auto& m) { m.set_type(tables::COLUMN_TYPE_LONG); }),
       R"({"type":3})", R"({"type":"COLUMN_TYPE_LONG"})"},
      {"undeclared enum number",
       Make<source::Source>([](auto& m) { m.set_provider(static_cast<source::SourceProvider>(21)); }),
       R"({"provider":21})", R"({"provider":21})"},
      {"enum zero left out",
       Make<storage::Bucket>([](auto& m) { m.set_status(storage::BUCKET_STATUS_UNSPECIFIED); }), "{}", "{}"},
      {"optional enum zero written", Make<ingest::ListIngestJobsRequest>([](auto& m) {
         // The field is optional, so zero counts as present and is written as 0. The plain enum in
         // the row above is left out at zero.
         m.set_status_filter(ingest::INGEST_STATUS_UNSPECIFIED);
       }),
       R"({"status_filter":0})", R"({"statusFilter":"INGEST_STATUS_UNSPECIFIED"})"},
      {"optional empty string written", Make<tables::Table>([](auto& m) { m.set_pipeline_id(""); }),
       R"({"pipeline_id":""})", R"({"pipelineId":""})"},
      {"declaration order, not number order", Make<tables::HistoryEntry>([](auto& m) {
         // Set in reverse. The output must follow declaration order (version, timestamp,
         // read_version), whatever the field numbers are.
         m.set_read_version(2);
         m.set_timestamp("t");
         m.set_version(1);
       }),
       R"({"version":1,"timestamp":"t","read_version":2})", nullptr},
      {"map keys sorted", Make<storage::ObjectInfo>([](auto& m) {
         (*m.mutable_user_metadata())["b"] = "2";
         (*m.mutable_user_metadata())["a"] = "1";
       }),
       R"({"user_metadata":{"a":"1","b":"2"}})", nullptr},
      {"nested lists of messages", Make<vector::FilterGroup>([](auto& m) {
         // Two levels of nested lists of messages. The enum inside is written as its number, 1,
         // not as its name.
         m.add_groups()->add_groups()->set_op(vector::LOGICAL_OP_OR);
         m.add_filters()->set_field("f");
       }),
       R"({"filters":[{"field":"f"}],"groups":[{"groups":[{"op":1}]}]})", nullptr},
      {"negative and unsigned integers",
       Make<common::StringConstraints>([](auto& m) { m.set_min_length(4294967295u); }),
       R"({"min_length":4294967295})", R"({"minLength":4294967295})"},
      {"Value map in mapping form", Make<vector::Collection>([](auto& m) {
         // Keys are inserted as b, a, c, and the expected text sorts them. Value and Struct appear
         // as plain JSON (string, number, object, array, null), not wrapped in group keys the way
         // oneofs of ordinary messages are.
         auto& inputs = *m.mutable_template_inputs();
         inputs["b"] = Number(1);
         inputs["a"].set_string_value("x");
         auto& c = *inputs["c"].mutable_struct_value()->mutable_fields();
         c["z"].set_null_value(pb::NULL_VALUE);
         c["y"].mutable_list_value()->add_values()->set_bool_value(true);
       }),
       R"({"template_inputs":{"a":"x","b":1,"c":{"y":[true],"z":null}}})", nullptr},
      {"Value with no kind fails",
       Make<vector::Collection>([](auto& m) { (*m.mutable_template_inputs())["k"]; }), nullptr, nullptr},
      {"Value holding NaN fails",
       Make<vector::Collection>([](auto& m) { (*m.mutable_template_inputs())["k"] = Number(kNaN); }), nullptr,
       nullptr},
      {"present empty Struct", Make<tables::UpdateRequest>([](auto& m) { m.mutable_updates(); }),
       R"({"updates":{}})", R"({"updates":{}})"},
      {"bytes in the list of a Struct-free record",
       Make<vector::VectorRecord>([](auto& m) { m.set_dense_binary("\xff\xfe"); }),
       R"({"Dense":{"DenseBinary":"//4="}})", nullptr},
  };
  // Each row is built once, and the same message feeds both the record writer and the mapping, so
  // the two texts describe identical data.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m = c.build();
    auto got = rz::rpc::record_json_compact(*m);
    // A failing row only requires an error result. No text is compared.
    if (c.record == nullptr) {
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      // ASSERT ends the test at the first row that unexpectedly fails, before the text comparison
      // dereferences the result.
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.record);
    }
    // The mapping check runs even for failing rows, such as NaN, to show that protobuf writes what
    // the record form refuses.
    if (c.mapping != nullptr) {
      EXPECT_EQ(Mapping(*m), c.mapping);
    }
  }
}

// Shortest text that reads back at the field's precision; exponent form
// below 1e-6 and from 1e21, without a leading zero in the exponent.
TEST(RecordJson, Numbers) {
  // Each value is paired with its exact text. Traced through the rule above: 1e-6 prints as
  // "0.000001" but 1e-7 as "1e-7"; 1e20 prints in full but 1e21 as "1e+21"; -0.0 keeps its sign as
  // "-0"; 5e-324, the smallest subnormal double, prints as "5e-324".
  const struct {
    double value;
    const char* text;
  } kDoubles[] = {
      {0.1, "0.1"},
      {-0.0, "-0"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.25e300, "1.25e+300"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
  };
  // The double field minimum is the only field set, so the whole compact output is one key. The
  // result is dereferenced without an ok check, so these values must all render.
  for (const auto& d : kDoubles) {
    common::NumericConstraints m;
    m.set_minimum(d.value);
    EXPECT_EQ(*rz::rpc::record_json_compact(m), std::string(R"({"minimum":)") + d.text + "}") << d.text;
  }
  // score is a float, so the shortest text is judged at float precision. 0.1f gives "0.1", not the
  // longer decimal of its double widening. 16777216 (2^24) stays an integer.
  const struct {
    float value;
    const char* text;
  } kFloats[] = {{0.1f, "0.1"}, {1e-7f, "1e-7"}, {3.4e38f, "3.4e+38"}, {16777216.0f, "16777216"}};
  // A fresh message per value keeps each output to the single score key.
  for (const auto& f : kFloats) {
    vector::SearchResult m;
    m.set_score(f.value);
    EXPECT_EQ(*rz::rpc::record_json_compact(m), std::string(R"({"score":)") + f.text + "}") << f.text;
  }
}

// The indented form uses two-space steps and a space after each colon, with no trailing newline.
// An empty message is written as {} even inside a list or nested.
TEST(RecordJson, IndentedLayout) {
  storage::ListBucketsResponse list;
  // The second bucket is left empty and pagination is present but empty. Both must appear as {}
  // rather than be dropped.
  list.add_buckets()->set_name("b");
  list.add_buckets();
  list.mutable_pagination();
  EXPECT_EQ(*rz::rpc::record_json(list),
            "{\n"
            "  \"buckets\": [\n"
            "    {\n"
            "      \"name\": \"b\"\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"pagination\": {}\n"
            "}");
  // A message whose only content is an unheld oneof still writes the group key as null, so the
  // object is not empty.
  EXPECT_EQ(*rz::rpc::record_json(tables::ExecuteResponse()), "{\n  \"Result\": null\n}");
  // With no fields and no groups, the indented output collapses to {} on one line.
  EXPECT_EQ(*rz::rpc::record_json(storage::DeleteBucketResponse()), "{}");
}

// ---------------------------------------------------------------------------
// Full JSON form
// ---------------------------------------------------------------------------

TEST(FullJson, EveryFieldWritten) {
  // Unlike the record form, full_json writes every field with its default. It uses lowerCamel
  // names, int64 as quoted strings and enums by name, ends with a newline, and writes absent
  // message fields as null. Absent optional scalars and unheld oneof members are left out.
  const struct {
    const char* name;
    Build build;
    const char* text;  // nullptr: rendering fails
  } kCases[] = {
      {"empty object info", Make<storage::ObjectInfo>([](auto&) {}),
       "{\n"
       "  \"bucket\": \"\",\n"
       "  \"key\": \"\",\n"
       "  \"size\": \"0\",\n"
       "  \"etag\": \"\",\n"
       "  \"contentType\": \"\",\n"
       "  \"lastModified\": \"0\",\n"
       "  \"userMetadata\": {},\n"
       "  \"storageClass\": \"\",\n"
       "  \"indexStatus\": \"\",\n"
       "  \"pipelineStatuses\": []\n"
       "}\n"},
      {"empty bucket list", Make<storage::ListBucketsResponse>([](auto&) {}),
       "{\n  \"buckets\": [],\n  \"pagination\": null\n}\n"},
      {"nested", Make<storage::ListBucketsResponse>([](auto& m) {
         // 2^53+1 must come out exactly as the string "9007199254740993", which a double could not
         // hold.
         auto* b = m.add_buckets();
         b->set_name("b");
         b->set_status(storage::BUCKET_STATUS_ACTIVE);
         b->set_storage_used_bytes(9007199254740993);
         m.mutable_pagination()->set_total_count(1);
       }),
       "{\n"
       "  \"buckets\": [\n"
       "    {\n"
       "      \"name\": \"b\",\n"
       "      \"description\": \"\",\n"
       "      \"status\": \"BUCKET_STATUS_ACTIVE\",\n"
       "      \"internalSourceId\": \"\",\n"
       "      \"storageUsedBytes\": \"9007199254740993\",\n"
       "      \"storageQuotaBytes\": \"0\",\n"
       "      \"objectCount\": \"0\",\n"
       "      \"sourceCount\": \"0\",\n"
       "      \"ruleCount\": \"0\",\n"
       "      \"indexCount\": \"0\",\n"
       "      \"createdAt\": \"0\",\n"
       "      \"updatedAt\": \"0\",\n"
       "      \"accessMode\": \"BUCKET_ACCESS_MODE_UNSPECIFIED\"\n"
       "    }\n"
       "  ],\n"
       "  \"pagination\": {\n"
       "    \"nextPageToken\": \"\",\n"
       "    \"totalCount\": \"1\"\n"
       "  }\n"
       "}\n"},
      {"absent optionals left out", Make<storage::UpdateBucketRequest>([](auto& m) { m.set_name("b"); }),
       "{\n  \"name\": \"b\"\n}\n"},
      {"present optional zero",
       Make<storage::UpdateBucketRequest>([](auto& m) { m.set_storage_quota_bytes(0); }),
       "{\n  \"name\": \"\",\n  \"storageQuotaBytes\": \"0\"\n}\n"},
      {"unheld oneof members left out", Make<common::TypeRef>([](auto&) {}),
       "{\n  \"numberConstraints\": null,\n  \"stringConstraints\": null,\n  \"listConstraints\": null\n}\n"},
      {"held member in declaration place", Make<common::TypeRef>([](auto& m) {
         // Holding a oneof scalar whose value is zero still writes it, in its declared place
         // before the non-oneof fields.
         m.set_primitive(common::TYPE_REF_PRIMITIVE_UNSPECIFIED);
         m.mutable_list_constraints()->set_unique_items(true);
       }),
       "{\n"
       "  \"primitive\": \"TYPE_REF_PRIMITIVE_UNSPECIFIED\",\n"
       "  \"numberConstraints\": null,\n"
       "  \"stringConstraints\": null,\n"
       "  \"listConstraints\": {\n"
       "    \"uniqueItems\": true\n"
       "  }\n"
       "}\n"},
      {"non-finite floats as strings", Make<common::NumericConstraints>([](auto& m) {
         // The non-finite values become "NaN", "Infinity" and "-Infinity" strings here, where the
         // record writer fails instead.
         m.set_minimum(kNaN);
         m.set_maximum(kInf);
         m.set_multiple_of(-kInf);
       }),
       "{\n"
       "  \"minimum\": \"NaN\",\n"
       "  \"maximum\": \"Infinity\",\n"
       "  \"exclusiveMin\": false,\n"
       "  \"exclusiveMax\": false,\n"
       "  \"multipleOf\": \"-Infinity\"\n"
       "}\n"},
      {"undeclared enum number", Make<source::ListCredentialsRequest>([](auto& m) {
         // 2 has no declared name in this enum, so it is written as a bare number instead of a
         // name.
         m.set_provider(static_cast<source::SourceProvider>(2));
       }),
       "{\n  \"sourceId\": \"\",\n  \"provider\": 2\n}\n"},
      {"Value with no kind fails",
       Make<vector::AddVectorPipelineRequest>([](auto& m) { (*m.mutable_template_inputs())["k"]; }), nullptr},
      {"Struct and invalid UTF-8", Make<tables::PartitionEntry>([](auto& m) {
         (*m.mutable_partition()->mutable_fields())["d\xff"].set_string_value("<x>");
       }),
       "{\n"
       "  \"partition\": {\n"
       "    \"d\xEF\xBF\xBD\": \"\\u003cx\\u003e\"\n"
       "  },\n"
       "  \"fileCount\": \"0\",\n"
       "  \"sizeBytes\": \"0\"\n"
       "}\n"},
  };
  // A null text means full_json must fail. Otherwise the whole output, including the final
  // newline, must match.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = rz::rpc::full_json(*c.build());
    if (c.text == nullptr) {
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.text);
    }
  }
}

// An independent writer: protobuf's pure-Python JSON mapping over a
// descriptor set that protoc builds from the schema sources. Absent message
// fields, which it leaves out and we write as null, aside, both must say
// the same.
nlohmann::json WithoutNulls(nlohmann::json j) {
  // Removes null object members at every depth, because full_json writes absent message fields as
  // null while the Python writer leaves them out.
  if (j.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, v] : j.items()) {
      if (!v.is_null()) out[k] = WithoutNulls(v);
    }
    return out;
  }
  // Array elements are cleaned in place but kept even when null, since a null in a list Value is
  // real data.
  if (j.is_array()) {
    for (auto& v : j) v = WithoutNulls(v);
  }
  return j;
}

TEST(FullJson, SameMeaningAsProtobufPython) {
  // The schema sources are found through this variable, and the test stops if it is unset.
  const char* src = std::getenv("RZ_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "RZ_SOURCE_DIR is set by CTest";
  rz::test::TempDir dir;
  const std::string set = dir.file("storage.pb");
  // /usr/include is on the path so the schemas can import protobuf's well-known types.
  // --include_imports makes the descriptor set self-contained for the Python reader.
  std::vector<std::string> protoc = {
      "-I",           std::string(src) + "/proto", "-I",
      "/usr/include", "--include_imports",         "--descriptor_set_out=" + set};
  for (const char* f : {"qorb_common.proto", "qorb_source.proto", "qorb_ingest.proto", "qorb_pipeline.proto",
                        "qorb_storage.proto", "qorb_tables.proto", "qorb_vector.proto"}) {
    protoc.push_back(f);
  }
  // protoc must exit with status 0, and on failure the run's description is printed.
  rz::test::RunResult built = rz::test::run_binary(protoc, {.binary = "/usr/bin/protoc"});
  ASSERT_EQ(built.status, 0) << built.describe();

  // The messages cover: HTML characters in strings, int64 beyond 2^53, map order, non-ASCII text,
  // deep TypeRef nesting, a large negative int64, a small double, an empty oneof string, a float
  // list, NaN, an undeclared enum, bytes with a zero byte, a Struct holding 1e21 and a null list
  // item, and message oneof members.
  std::vector<std::unique_ptr<pb::Message>> messages;
  {
    auto info = std::make_unique<storage::ListObjectsResponse>();
    auto* o = info->add_objects();
    o->set_key("docs/a<b>.txt");
    o->set_size(9007199254740993);
    (*o->mutable_user_metadata())["z"] = "1";
    (*o->mutable_user_metadata())["a"] = "\u00e9";
    o->add_pipeline_statuses()->set_rule_id("r");
    info->add_common_prefixes("docs/");
    info->set_key_count(1);
    messages.push_back(std::move(info));
  }
  {
    auto tmpl = std::make_unique<pipeline::Template>();
    tmpl->set_id("t");
    (*tmpl->mutable_labels())["k"] = "v";
    auto* field = tmpl->mutable_contract()->add_inputs();
    field->set_name("n");
    field->mutable_type()->mutable_list()->mutable_item()->set_primitive(common::TYPE_REF_PRIMITIVE_INTEGER);
    field->mutable_type()->mutable_number_constraints()->set_minimum(0.1);
    auto* e = tmpl->mutable_contract()->add_enums();
    e->add_variants()->set_value_integer(-(int64_t{1} << 60));
    e->add_variants()->set_value_number(1e-7);
    e->add_variants()->set_value_text("");
    messages.push_back(std::move(tmpl));
  }
  {
    auto search = std::make_unique<vector::SearchRequest>();
    search->mutable_vector()->add_values(0.1f);
    search->mutable_vector()->add_sparse_vectors()->add_indices(7);
    search->mutable_pre_filter()->add_groups()->set_op(vector::LOGICAL_OP_OR);
    search->set_min_score(kNaN);
    search->set_search_mode(static_cast<vector::SearchMode>(9));
    messages.push_back(std::move(search));
  }
  {
    auto record = std::make_unique<vector::UpsertVectorsRequest>();
    auto* r = record->add_vectors();
    // The explicit length keeps the leading zero byte, which a plain const char* constructor would
    // treat as the end of the string.
    r->set_dense_bfloat16(std::string("\x00\xff\x10", 3));
    auto& meta = *r->mutable_metadata()->mutable_fields();
    meta["n"].set_number_value(1e21);
    meta["l"].mutable_list_value()->add_values()->set_null_value(pb::NULL_VALUE);
    messages.push_back(std::move(record));
  }
  {
    auto history = std::make_unique<tables::HistoryResponse>();
    auto* entry = history->add_entries();
    entry->set_version(3);
    (*entry->mutable_parameters()->mutable_fields())["mode"].set_string_value("append");
    auto execute = std::make_unique<tables::ExecuteResponse>();
    execute->mutable_write()->set_strategy(tables::WRITE_STRATEGY_MERGE_ROWS);
    messages.push_back(std::move(history));
    messages.push_back(std::move(execute));
  }
  {
    auto credential = std::make_unique<source::GetCredentialResponse>();
    credential->mutable_info()->set_provider(source::SOURCE_PROVIDER_GITHUB);
    credential->mutable_pat()->set_username("u");
    messages.push_back(std::move(credential));
  }

  // Each message becomes one line: its full type name, a space, then its serialized bytes as
  // lowercase hex, high nibble first. For example, the byte value 26 gives "1a".
  std::string input;
  for (const auto& m : messages) {
    std::string bytes = m->SerializeAsString();
    std::string hex;
    for (unsigned char b : bytes) {
      static const char kDigits[] = "0123456789abcdef";
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    input += m->GetDescriptor()->full_name() + " " + hex + "\n";
  }
  // The environment variable forces protobuf's pure-Python implementation, and the serialized
  // messages are passed on stdin.
  rz::test::RunResult py =
      rz::test::run_binary({std::string(src) + "/tests/support/proto_json.py", set},
                           {.binary = "/usr/bin/python3",
                            .env = {{"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python"}},
                            .stdin_mode = rz::test::Stdin::Bytes,
                            .stdin_bytes = input});
  ASSERT_EQ(py.status, 0) << py.describe();

  // stdout is split on newlines, and any trailing text without a newline is dropped. There must be
  // exactly one line per message, in input order.
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = py.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(py.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), messages.size()) << py.out;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]->GetDescriptor()->full_name());
    auto ours = rz::rpc::full_json(*messages[i]);
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    // Both sides are compared as parsed JSON, so whitespace and key order do not matter. Nulls are
    // stripped only from full_json's output.
    EXPECT_EQ(WithoutNulls(nlohmann::json::parse(*ours)), nlohmann::json::parse(lines[i])) << *ours << "\n"
                                                                                           << lines[i];
  }
}

// ---------------------------------------------------------------------------
// Reading record JSON
// ---------------------------------------------------------------------------

TEST(ReadRecordJson, Table) {
  // The prototype gives both the target type and the expected result. Rows show the reading rules:
  // keys match case-insensitively; int64 values must be numbers; oneof groups must be null; member
  // and unknown keys are ignored; enums are read by number only; bytes must be padded base64.
  const struct {
    const char* name;
    Build prototype;  // the type to read into, and what the reading must give
    const char* text;
    bool ok;
  } kCases[] = {
      {"key case ignored", Make<common::PaginationResponse>([](auto& m) { m.set_total_count(7); }),
       R"({"TOTAL_COUNT": 7})", true},
      {"64-bit integer from a string", Make<common::PaginationResponse>([](auto&) {}),
       R"({"total_count": "7"})", false},
      {"64-bit integer exact",
       Make<common::PaginationResponse>([](auto& m) { m.set_total_count(9007199254740993); }),
       R"({"total_count": 9007199254740993})", true},
      {"group key null", Make<common::TypeRef>([](auto&) {}), R"({"Kind": null})", true},
      {"group key with a member", Make<common::TypeRef>([](auto&) {}), R"({"Kind": {"Primitive": 1}})",
       false},
      {"member keys ignored", Make<common::TypeRef>([](auto&) {}),
       R"({"kind": null, "Primitive": 3, "enum_name": "x"})", true},
      {"unknown keys ignored", Make<common::PaginationResponse>([](auto& m) { m.set_next_page_token("x"); }),
       R"({"nope": [1, {"a": null}], "next_page_token": "x"})", true},
      {"array at top level", Make<common::PaginationResponse>([](auto&) {}), "[]", false},
      {"string at top level", Make<common::PaginationResponse>([](auto&) {}), R"("x")", false},
      {"not JSON", Make<common::PaginationResponse>([](auto&) {}), "<html>", false},
      {"empty text", Make<common::PaginationResponse>([](auto&) {}), "", false},
      {"int32 out of range", Make<storage::ListObjectsRequest>([](auto&) {}), R"({"max_keys": 2147483648})",
       false},
      {"int32 fraction", Make<storage::ListObjectsRequest>([](auto&) {}), R"({"max_keys": 1.5})", false},
      {"int32 written with a point", Make<storage::ListObjectsRequest>([](auto&) {}), R"({"max_keys": 1.0})",
       false},
      {"int32 negative", Make<storage::ListObjectsRequest>([](auto& m) { m.set_max_keys(-1); }),
       R"({"max_keys": -1})", true},
      {"uint32 negative", Make<common::StringConstraints>([](auto&) {}), R"({"min_length": -1})", false},
      {"float out of range", Make<vector::SearchRequest>([](auto&) {}), R"({"min_score": 1e39})", false},
      {"float from an integer", Make<vector::SearchRequest>([](auto& m) { m.set_min_score(2); }),
       R"({"min_score": 2})", true},
      {"enum by number", Make<tables::Column>([](auto& m) { m.set_type(tables::COLUMN_TYPE_LONG); }),
       R"({"type": 3})", true},
      {"enum by name", Make<tables::Column>([](auto&) {}), R"({"type": "COLUMN_TYPE_LONG"})", false},
      {"undeclared enum number kept",
       Make<tables::Column>([](auto& m) { m.set_type(static_cast<tables::ColumnType>(99)); }),
       R"({"type": 99})", true},
      {"string from a number", Make<tables::Column>([](auto&) {}), R"({"name": 1})", false},
      {"bool from a number", Make<tables::Column>([](auto&) {}), R"({"nullable": 1})", false},
      {"bytes from base64", Make<pb::BytesValue>([](auto& m) { m.set_value(std::string("\x01\xff", 2)); }),
       R"({"value": "Af8="})", true},
      {"bytes without padding", Make<pb::BytesValue>([](auto&) {}), R"({"value": "Af8"})", false},
      {"bytes not base64", Make<pb::BytesValue>([](auto&) {}), R"({"value": "A f8="})", false},
      {"optional present empty", Make<source::Source>([](auto& m) { m.set_last_error(""); }),
       R"({"last_error": ""})", true},
      {"optional null stays absent", Make<source::Source>([](auto&) {}), R"({"last_error": null})", true},
      {"list with null element", Make<storage::ListObjectsResponse>([](auto& m) {
         // The null element reads as the element's default, an empty string, rather than failing.
         m.add_common_prefixes("a");
         m.add_common_prefixes("");
       }),
       R"({"common_prefixes": ["a", null]})", true},
      {"list from an object", Make<storage::ListObjectsResponse>([](auto&) {}), R"({"common_prefixes": {}})",
       false},
      {"map", Make<storage::ObjectInfo>([](auto& m) { (*m.mutable_user_metadata())["a"] = "1"; }),
       R"({"user_metadata": {"a": "1"}})", true},
      {"nested messages", Make<storage::ListBucketsResponse>([](auto& m) {
         // The expected message holds BUCKET_STATUS_ACTIVE for the JSON number 2.
         auto* b = m.add_buckets();
         b->set_name("b");
         b->set_status(storage::BUCKET_STATUS_ACTIVE);
         m.mutable_pagination()->set_total_count(1);
       }),
       R"({"buckets": [{"name": "b", "status": 2}], "pagination": {"total_count": 1}})", true},
      {"message from a string", Make<storage::ListBucketsResponse>([](auto&) {}), R"({"pagination": "x"})",
       false},
      {"Struct through the mapping", Make<tables::UpdateRequest>([](auto& m) {
         // Struct fields read through the standard mapping, so plain numbers, nulls and strings
         // become Value kinds.
         auto& f = *m.mutable_updates()->mutable_fields();
         f["a"].set_number_value(1);
         auto* l = f["b"].mutable_list_value();
         l->add_values()->set_null_value(pb::NULL_VALUE);
         l->add_values()->set_string_value("x");
       }),
       R"({"updates": {"a": 1, "b": [null, "x"]}})", true},
      {"Struct from a number", Make<tables::UpdateRequest>([](auto&) {}), R"({"updates": 5})", false},
      {"Struct as the whole message", Make<pb::Struct>([](auto& m) {
         // When the target itself is a Struct, the top-level object becomes its fields, and an
         // empty object becomes an empty struct_value.
         auto& f = *m.mutable_fields();
         f["n"].set_number_value(1);
         f["o"].mutable_struct_value();
       }),
       R"({"n": 1, "o": {}})", true},
      {"Struct as the whole message from an array", Make<pb::Struct>([](auto&) {}), "[1]", false},
      {"Value map", Make<vector::Collection>([](auto& m) {
         (*(*m.mutable_template_inputs())["k"].mutable_struct_value()->mutable_fields())["x"].set_bool_value(
             true);
       }),
       R"({"template_inputs": {"k": {"x": true}}})", true},
      {"top-level null", Make<common::PaginationResponse>([](auto&) {}), "null", true},
  };
  // got is a fresh, empty instance of the prototype's type. A Status that tests true carries an
  // error.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> want = c.prototype();
    std::unique_ptr<pb::Message> got(want->New());
    rz::Status st = rz::rpc::read_record_json(c.text, got.get());
    EXPECT_EQ(!st, c.ok) << (st ? st->text() : "");
    // On failure, the error text must be non-empty and one line, and the target must be left empty
    // even if some fields were read first.
    if (st) {
      EXPECT_FALSE(st->text().empty());
      EXPECT_EQ(st->text().find('\n'), std::string::npos) << st->text();
      EXPECT_EQ(got->ByteSizeLong(), 0u) << got->ShortDebugString();
    } else {
      // On success the read message must equal the prototype field for field, presence included.
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->ShortDebugString();
    }
  }
}

// What a reply already holds: null clears a message field and keeps a plain
// one; a failure clears everything; a top-level null changes nothing.
TEST(ReadRecordJson, OverAnExistingMessage) {
  // The existing content is one bucket and pagination with total_count 3.
  storage::ListBucketsResponse list;
  list.add_buckets()->set_name("old");
  list.mutable_pagination()->set_total_count(3);
  // A top-level null returns no error and leaves the existing content as it was.
  ASSERT_FALSE(rz::rpc::read_record_json("null", &list));
  EXPECT_EQ(list.buckets_size(), 1);
  // null clears the present pagination, and the buckets list is replaced rather than appended to.
  ASSERT_FALSE(rz::rpc::read_record_json(R"({"pagination": null, "buckets": [{"name": "new"}]})", &list));
  EXPECT_FALSE(list.has_pagination());
  ASSERT_EQ(list.buckets_size(), 1);
  EXPECT_EQ(list.buckets(0).name(), "new");

  storage::Bucket bucket;
  bucket.set_name("b");
  // null on a plain string keeps its old value "b", while object_count is still set.
  ASSERT_FALSE(rz::rpc::read_record_json(R"({"name": null, "object_count": 2})", &bucket));
  EXPECT_EQ(bucket.name(), "b");
  EXPECT_EQ(bucket.object_count(), 2);

  // Reading an enum name fails with this exact text. The whole message is cleared, including
  // fields set before or during this read.
  rz::Status st = rz::rpc::read_record_json(R"({"name": "x", "status": "BUCKET_STATUS_ACTIVE"})", &bucket);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "cannot read string into field Bucket.status of type enum BucketStatus");
  EXPECT_EQ(bucket.ByteSizeLong(), 0u);
}

TEST(ReadRecordJson, DeepNestingFailsCleanly) {
  std::string text;
  // 5000 nested levels, with the innermost group empty. The reader must return a fixed error
  // instead of recursing that deep.
  for (int i = 0; i < 5000; ++i) text += R"({"groups": [)";
  text += "{}";
  for (int i = 0; i < 5000; ++i) text += "]}";
  vector::FilterGroup group;
  rz::Status st = rz::rpc::read_record_json(text, &group);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "JSON nested too deeply");
  EXPECT_EQ(group.ByteSizeLong(), 0u);
}

// What the writer produces reads back to the same record (oneofs aside,
// which record JSON cannot carry back).
TEST(ReadRecordJson, RoundTrip) {
  // The values cover -2^62, which must survive as an exact integer, a Value map with a string and
  // a number, a line separator and "<" in strings, a float 0.1, and zero or empty fields.
  vector::Collection c;
  c.set_collection_id("c");
  c.set_dimensions(768);
  c.set_distance_metric(vector::DISTANCE_METRIC_COSINE);
  c.set_created_at(-(int64_t{1} << 62));
  (*c.mutable_template_inputs())["model"].set_string_value("m");
  (*c.mutable_template_inputs())["n"].set_number_value(0.5);
  storage::ObjectInfo info;
  info.set_key("a<b");
  info.set_size(1);
  (*info.mutable_user_metadata())["k"] = "v\u2028";
  info.add_pipeline_statuses()->set_rule_id("r");
  vector::SearchResult hit;
  hit.set_score(0.1f);
  hit.set_chunk_index(0);
  hit.set_content("");
  for (const pb::Message* m : std::initializer_list<const pb::Message*>{&c, &info, &hit}) {
    SCOPED_TRACE(m->GetDescriptor()->full_name());
    // Both the indented and the compact text must read back into a fresh instance and compare
    // equal to the source message.
    for (bool indented : {true, false}) {
      auto text = indented ? rz::rpc::record_json(*m) : rz::rpc::record_json_compact(*m);
      ASSERT_TRUE(text.ok());
      std::unique_ptr<pb::Message> back(m->New());
      ASSERT_FALSE(rz::rpc::read_record_json(*text, back.get())) << *text;
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m)) << *text;
    }
  }
}

TEST(ReadRecordJson, ListOfColumns) {
  tables::CreateTableRequest req;
  // The list reader fills the repeated field named by this descriptor. Its elements follow the
  // same rules as single messages: "TYPE" matches case-insensitively, "extra" is ignored and {}
  // gives a default column.
  const pb::FieldDescriptor* columns = req.GetDescriptor()->FindFieldByName("columns");
  ASSERT_FALSE(rz::rpc::read_record_json_list(
      R"([{"name": "a", "TYPE": 3, "nullable": true, "default_expression": "1", "extra": 0}, {}])", &req,
      columns));
  ASSERT_EQ(req.columns_size(), 2);
  EXPECT_EQ(req.columns(0).name(), "a");
  EXPECT_EQ(req.columns(0).type(), tables::COLUMN_TYPE_LONG);
  EXPECT_TRUE(req.columns(0).nullable());
  EXPECT_EQ(req.columns(0).default_expression(), "1");

  // A top-level null clears the list.
  ASSERT_FALSE(rz::rpc::read_record_json_list("null", &req, columns));
  EXPECT_EQ(req.columns_size(), 0);

  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {R"([{"name": "a"}, {"type": "COLUMN_TYPE_LONG"}])",
       "cannot read string into field Column.type of type enum ColumnType"},
      {R"({"name": "a"})", "cannot read object into a list of tavri.qorb.tables.v1.Column"},
      {R"([1])", "cannot read number 1 into tavri.qorb.tables.v1.Column"},
      {"[",
       "invalid JSON: parse error at line 1, column 2: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  // A stale element is added before each bad read, so an empty list afterwards shows that a
  // failure clears earlier and partial content. Errors name types by full name, and parse errors
  // carry the parser's message after "invalid JSON: ".
  for (const auto& b : kBad) {
    req.add_columns()->set_name("stale");
    rz::Status st = rz::rpc::read_record_json_list(b.text, &req, columns);
    ASSERT_TRUE(st) << b.text;
    EXPECT_EQ(st->text(), b.error);
    EXPECT_EQ(req.columns_size(), 0) << b.text;
  }
}

}  // namespace
