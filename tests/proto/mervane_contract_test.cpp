// The script-contract types exist twice: in the workflow package and in the
// storage service's common package. A contract written by one must read back
// without loss as the other, so the two declarations are compared pairwise
// and a nested contract is carried across in both directions.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mervane.pb.h"
#include "qorb_common.pb.h"
#include "tests/support/wire_bytes.h"

namespace {

namespace pb = google::protobuf;
namespace wf = tavri::mervane::v1;
namespace st = tavri::qorb::common::v1;
using rz::test::Encode;
using rz::test::Hex;

// Names looked up in both files by DescriptorsAgreePairwise; a contract type missing from this
// list is not compared.
const std::vector<std::string> kContractMessages = {
    "TypeRef",         "ListType",   "ObjectShape", "NumericConstraints", "StringConstraints",
    "ListConstraints", "TypedField", "EnumDef",     "EnumVariant",        "ScriptContract"};
const std::vector<std::string> kContractEnums = {"TypeRefPrimitive", "EnumBase"};

// Every difference between two messages of lookalike types, matching fields
// by number: presence, oneof case, list lengths and values, recursively.
void Compare(const pb::Message& a, const pb::Message& b, const std::string& at,
             std::vector<std::string>* diffs) {
  // a drives the walk: each field of a is looked up in b, so a field that only b has shows up only
  // as a count difference.
  const pb::Descriptor* da = a.GetDescriptor();
  const pb::Descriptor* db = b.GetDescriptor();
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  if (da->field_count() != db->field_count()) diffs->push_back(at + ": field counts differ");
  for (int i = 0; i < da->field_count(); ++i) {
    const pb::FieldDescriptor* fa = da->field(i);
    // Fields are paired by number, as on the wire, and must also agree on name and C++ type to
    // count as the same field.
    const pb::FieldDescriptor* fb = db->FindFieldByNumber(fa->number());
    const std::string here = at + "." + fa->name();
    if (fb == nullptr || fb->name() != fa->name() || fb->cpp_type() != fa->cpp_type()) {
      diffs->push_back(here + ": no matching field");
      continue;
    }
    // Repeated fields are compared by length first, then element by element. Only message and
    // string elements are handled; any other element type is reported instead of compared.
    if (fa->is_repeated()) {
      const int n = ra->FieldSize(a, fa);
      if (n != rb->FieldSize(b, fb)) {
        diffs->push_back(here + ": lengths differ");
        continue;
      }
      for (int k = 0; k < n; ++k) {
        const std::string item = here + "[" + std::to_string(k) + "]";
        switch (fa->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_MESSAGE:
            Compare(ra->GetRepeatedMessage(a, fa, k), rb->GetRepeatedMessage(b, fb, k), item, diffs);
            break;
          case pb::FieldDescriptor::CPPTYPE_STRING:
            if (ra->GetRepeatedString(a, fa, k) != rb->GetRepeatedString(b, fb, k)) diffs->push_back(item);
            break;
          default:
            diffs->push_back(item + ": unexpected repeated type");
        }
      }
      continue;
    }
    // Only fields that track presence are checked for it; a plain scalar's absence and zero value
    // look the same.
    if (fa->has_presence() && ra->HasField(a, fa) != rb->HasField(b, fb)) {
      diffs->push_back(here + ": presence differs");
      continue;
    }
    bool same = true;
    switch (fa->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // Message fields always have presence, so the check above already made b's presence match
        // a's. Recursing only when set skips default instances.
        if (ra->HasField(a, fa)) Compare(ra->GetMessage(a, fa), rb->GetMessage(b, fb), here, diffs);
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        same = ra->GetString(a, fa) == rb->GetString(b, fb);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        same = ra->GetInt64(a, fa) == rb->GetInt64(b, fb);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        same = ra->GetUInt32(a, fa) == rb->GetUInt32(b, fb);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        same = ra->GetDouble(a, fa) == rb->GetDouble(b, fb);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        same = ra->GetBool(a, fa) == rb->GetBool(b, fb);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        same = ra->GetEnumValue(a, fa) == rb->GetEnumValue(b, fb);
        break;
      default:
        diffs->push_back(here + ": unexpected type");
    }
    // The message branch leaves same true, so its differences come only from the recursive call.
    if (!same) diffs->push_back(here + ": values differ");
  }
  // Real oneofs are matched by name and compared by the number of the set member. Synthetic oneofs
  // are covered by the presence check above.
  for (int i = 0; i < da->real_oneof_decl_count(); ++i) {
    const pb::FieldDescriptor* set_a = ra->GetOneofFieldDescriptor(a, da->oneof_decl(i));
    const pb::OneofDescriptor* ob = db->FindOneofByName(da->oneof_decl(i)->name());
    const pb::FieldDescriptor* set_b = ob == nullptr ? nullptr : rb->GetOneofFieldDescriptor(b, ob);
    // A mismatch is either one side set while the other is unset, or both set to different
    // members.
    if ((set_a == nullptr) != (set_b == nullptr) ||
        (set_a != nullptr && set_a->number() != set_b->number())) {
      diffs->push_back(at + "." + da->oneof_decl(i)->name() + ": oneof case differs");
    }
  }
}

// A contract that reaches every contract type: a list of objects, a minimum
// present at 0, presence fields left absent, and each enumeration variant
// kind including zero values.
wf::ScriptContract NestedContract() {
  wf::ScriptContract c;
  // The first input carries all the nesting; outputs, stream and env entries get a name and at
  // most a primitive type.
  wf::TypedField* rows = c.add_inputs();
  rows->set_name("rows");
  rows->set_required(true);
  rows->set_description("Rows to load");
  wf::TypeRef* rows_type = rows->mutable_type();
  rows_type->mutable_list_constraints()->set_min_items(1);
  rows_type->mutable_list_constraints()->set_unique_items(true);
  wf::ObjectShape* row = rows_type->mutable_list()->mutable_item()->mutable_object();
  wf::TypedField* amount = row->add_fields();
  amount->set_name("amount");
  amount->set_default_value_json("0");
  amount->mutable_type()->set_primitive(wf::TYPE_REF_PRIMITIVE_NUMBER);
  // A minimum of 0 is set on purpose: having presence, it must arrive as set, which the
  // storage-side checks below read.
  amount->mutable_type()->mutable_number_constraints()->set_minimum(0);
  amount->mutable_type()->mutable_number_constraints()->set_exclusive_max(true);
  amount->mutable_type()->mutable_number_constraints()->set_multiple_of(0.25);
  wf::TypedField* code = row->add_fields();
  code->set_name("code");
  code->mutable_type()->set_primitive(wf::TYPE_REF_PRIMITIVE_TEXT);
  // A maximum length of 0 is likewise present, not absent.
  code->mutable_type()->mutable_string_constraints()->set_max_length(0);
  code->mutable_type()->mutable_string_constraints()->set_pattern("^[A-Z]+$");
  wf::TypedField* kind = row->add_fields();
  kind->set_name("kind");
  // Refers by name to the enumeration declared further down.
  kind->mutable_type()->set_enum_name("Kind");

  c.add_outputs()->set_name("count");
  c.mutable_outputs(0)->mutable_type()->set_primitive(wf::TYPE_REF_PRIMITIVE_INTEGER);
  c.add_stream()->set_name("progress");
  c.add_env()->set_name("API_KEY");

  wf::EnumDef* kinds = c.add_enums();
  kinds->set_name("Kind");
  kinds->set_base(wf::ENUM_BASE_TEXT);
  // The variants cover an empty text, an integer 0, a negative number, and a value above 32 bits
  // (1 << 40 = 1099511627776). The last has only a description, so its value oneof stays unset.
  kinds->add_variants()->set_value_text("");
  kinds->add_variants()->set_value_integer(0);
  kinds->add_variants()->set_value_number(-1.5);
  wf::EnumVariant* described = kinds->add_variants();
  described->set_value_integer(int64_t{1} << 40);
  described->set_description("large");
  kinds->add_variants()->set_description("no value");

  c.add_accepted_content_types("text/csv");
  c.add_accepted_extensions(".csv");
  c.add_accepted_extensions(".tsv");
  return c;
}

TEST(MervaneContract, NestedContractCrossesBothWaysWithoutLoss) {
  const wf::ScriptContract original = NestedContract();
  const std::string bytes = Encode(original);

  st::ScriptContract storage;
  // The storage type parses the workflow bytes, and Compare then walks the workflow message,
  // pairing fields by number.
  ASSERT_TRUE(storage.ParseFromString(bytes));
  std::vector<std::string> diffs;
  Compare(original, storage, "ScriptContract", &diffs);
  EXPECT_TRUE(diffs.empty()) << testing::PrintToString(diffs);
  // Nothing was left over as an unknown field on the other side.
  EXPECT_EQ(Hex(Encode(storage)), Hex(bytes));

  wf::ScriptContract back;
  ASSERT_TRUE(back.ParseFromString(Encode(storage)));
  // Bytes from the storage type, parsed as the workflow type, must equal the original, oneof
  // choices and presence included.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(back, original)) << back.ShortDebugString();
  diffs.clear();
  // Here the storage message drives the walk, so fields that only the storage side declares are
  // visited too.
  Compare(storage, back, "ScriptContract", &diffs);
  EXPECT_TRUE(diffs.empty()) << testing::PrintToString(diffs);

  // The facts a reader branches on, read on the storage side.
  const st::TypeRef& item = storage.inputs(0).type().list().item();
  ASSERT_EQ(item.kind_case(), st::TypeRef::kObject);
  EXPECT_TRUE(item.object().fields(0).type().number_constraints().has_minimum());
  EXPECT_FALSE(item.object().fields(0).type().number_constraints().has_maximum());
  EXPECT_TRUE(item.object().fields(1).type().string_constraints().has_max_length());
  EXPECT_FALSE(item.object().fields(1).type().string_constraints().has_min_length());
  // Variant 1 holds integer 0, yet its case is integer: a zero oneof member is still a set member.
  EXPECT_EQ(storage.enums(0).variants(1).value_case(), st::EnumVariant::kValueInteger);
  EXPECT_EQ(storage.enums(0).variants(4).value_case(), st::EnumVariant::VALUE_NOT_SET);
}

// The compiler and peers see only descriptors: every property that decides
// the wire form or the JSON form must match, type by type.
TEST(MervaneContract, DescriptorsAgreePairwise) {
  const pb::FileDescriptor* workflow = wf::ScriptContract::descriptor()->file();
  const pb::FileDescriptor* storage = st::ScriptContract::descriptor()->file();
  // Both types resolve to different files, so each side is checked against the other and not
  // against itself.
  ASSERT_NE(workflow, storage);
  EXPECT_EQ(storage->package(), "tavri.qorb.common.v1");

  for (const std::string& name : kContractEnums) {
    SCOPED_TRACE(name);
    const pb::EnumDescriptor* a = workflow->FindEnumTypeByName(name);
    const pb::EnumDescriptor* b = storage->FindEnumTypeByName(name);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->value_count(), b->value_count());
    for (int i = 0; i < a->value_count(); ++i) {
      EXPECT_EQ(a->value(i)->name(), b->value(i)->name());
      EXPECT_EQ(a->value(i)->number(), b->value(i)->number());
    }
    // Both sizes are unsigned, so a zero sum means neither side sets any option.
    EXPECT_EQ(a->options().ByteSizeLong() + b->options().ByteSizeLong(), 0u);
  }

  for (const std::string& name : kContractMessages) {
    SCOPED_TRACE(name);
    const pb::Descriptor* a = workflow->FindMessageTypeByName(name);
    const pb::Descriptor* b = storage->FindMessageTypeByName(name);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->options().ByteSizeLong() + b->options().ByteSizeLong(), 0u);
    // Zero nested types on both sides, so a map field or a local type on either side fails here.
    EXPECT_EQ(a->nested_type_count() + b->nested_type_count(), 0);
    // ASSERT because the loops below index both descriptors by the same position.
    ASSERT_EQ(a->field_count(), b->field_count());
    ASSERT_EQ(a->oneof_decl_count(), b->oneof_decl_count());
    for (int i = 0; i < a->oneof_decl_count(); ++i) {
      EXPECT_EQ(a->oneof_decl(i)->name(), b->oneof_decl(i)->name());
      EXPECT_EQ(a->oneof_decl(i)->field_count(), b->oneof_decl(i)->field_count());
    }
    for (int i = 0; i < a->field_count(); ++i) {
      const pb::FieldDescriptor* fa = a->field(i);
      // Fields pair by declaration index, so both files must declare them in the same order, not
      // just with the same numbers.
      const pb::FieldDescriptor* fb = b->field(i);
      SCOPED_TRACE(fa->name());
      EXPECT_EQ(fa->name(), fb->name());
      EXPECT_EQ(fa->number(), fb->number());
      EXPECT_EQ(fa->type(), fb->type());
      EXPECT_EQ(fa->label(), fb->label());
      EXPECT_EQ(fa->json_name(), fb->json_name());
      // Keyword and presence are checked separately, since a message field has presence without
      // the keyword.
      EXPECT_EQ(fa->has_optional_keyword(), fb->has_optional_keyword());
      EXPECT_EQ(fa->has_presence(), fb->has_presence());
      EXPECT_EQ(fa->is_packed(), fb->is_packed());
      const pb::OneofDescriptor* oa = fa->containing_oneof();
      const pb::OneofDescriptor* ob = fb->containing_oneof();
      // ASSERT because the lines below dereference both oneofs.
      ASSERT_EQ(oa == nullptr, ob == nullptr);
      if (oa != nullptr) {
        EXPECT_EQ(oa->name(), ob->name());
      }
      EXPECT_EQ(fa->options().ByteSizeLong() + fb->options().ByteSizeLong(), 0u);
      // References name the same type, each within its own package.
      if (fa->message_type() != nullptr) {
        EXPECT_EQ(fa->message_type()->name(), fb->message_type()->name());
        EXPECT_EQ(fa->message_type()->file(), workflow);
        EXPECT_EQ(fb->message_type()->file(), storage);
      }
      if (fa->enum_type() != nullptr) {
        EXPECT_EQ(fa->enum_type()->name(), fb->enum_type()->name());
        EXPECT_EQ(fa->enum_type()->file(), workflow);
        EXPECT_EQ(fb->enum_type()->file(), storage);
      }
    }
  }
}

}  // namespace
