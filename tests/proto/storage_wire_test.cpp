// Wire bytes of the storage messages: present zero values of optional
// fields, present empty wrapper messages, held oneof members with zero
// values, fields declared out of number order, and enumeration numbers the
// schemas do not name.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "qorb_common.pb.h"
#include "qorb_ingest.pb.h"
#include "qorb_pipeline.pb.h"
#include "qorb_source.pb.h"
#include "qorb_storage.pb.h"
#include "qorb_tables.pb.h"
#include "qorb_vector.pb.h"
#include "rzproto/enum_text.h"
#include "tests/support/wire_bytes.h"

namespace {

using rz::test::Bytes;
using rz::test::Encode;
using rz::test::Hex;

namespace pb = google::protobuf;
namespace common = tavri::qorb::common::v1;
namespace source = tavri::qorb::source::v1;
namespace ingest = tavri::qorb::ingest::v1;
namespace pipeline = tavri::qorb::pipeline::v1;
namespace storage = tavri::qorb::storage::v1;
namespace tables = tavri::qorb::tables::v1;
namespace vector = tavri::qorb::vector::v1;

// Parses the hex through Bytes; a failed parse is recorded with EXPECT rather than ASSERT, so the
// caller still gets whatever was read and the test goes on, with the hex printed beside the
// failure.
template <typename T>
T Decode(std::string_view hex) {
  T m;
  EXPECT_TRUE(m.ParseFromString(Bytes(hex))) << hex;
  return m;
}

// One golden case. build makes a fresh message on each call, so the two parameterized tests never
// share or change one instance; an empty hex means the message encodes to no bytes at all.
struct WireCase {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> build;
  const char* hex;
};

// gtest calls this to print a parameter in failure output, so a failing case shows its name
// instead of a raw dump of the struct.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// Turns a fill lambda for a concrete T into the type-erased factory WireCase holds. T is given
// explicitly because the generic auto& lambdas cannot deduce it, and each call of the returned
// factory fills a new T.
template <typename T>
std::function<std::unique_ptr<pb::Message>()> Make(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}

const WireCase kWireCases[] = {
    {"UpdateBucketQuotaPresentZero", Make<storage::UpdateBucketRequest>([](auto& m) {
       m.set_name("b");
       // The set zero still goes out as 18 00, so this quota has presence; the CreateBucket case
       // below expects no bytes for the same call, as its quota has none.
       m.set_storage_quota_bytes(0);
     }),
     "0A 01 62 18 00"},
    {"UpdateBucketNameOnly", Make<storage::UpdateBucketRequest>([](auto& m) { m.set_name("b"); }),
     "0A 01 62"},
    {"UpdateBucketDescriptionPresentEmpty",
     Make<storage::UpdateBucketRequest>([](auto& m) { m.set_description(""); }), "12 00"},
    {"CreateBucketZeroQuotaHasNoPresence",
     Make<storage::CreateBucketRequest>([](auto& m) { m.set_storage_quota_bytes(0); }), ""},
    {"ObjectInfoMetadataSortedByKey", Make<storage::ObjectInfo>([](auto& m) {
       (*m.mutable_user_metadata())["b"] = "2";
       (*m.mutable_user_metadata())["a"] = "1";
     }),
     "3A 06 0A 01 61 12 01 31 3A 06 0A 01 62 12 01 32"},
    {"ListJobsStatusFilterPresentUnspecified", Make<ingest::ListIngestJobsRequest>([](auto& m) {
       // The zero enumerator is written as field 2 (10 00), so an unspecified filter is told apart
       // from no filter at all.
       m.set_status_filter(ingest::INGEST_STATUS_UNSPECIFIED);
     }),
     "10 00"},
    {"UpdateRuleIncludePatternsPresentEmpty",
     Make<ingest::UpdateRuleRequest>([](auto& m) { m.mutable_include_patterns(); }), "2A 00"},
    {"UpdateRuleEnabledPresentFalse", Make<ingest::UpdateRuleRequest>([](auto& m) { m.set_enabled(false); }),
     "58 00"},
    {"UpdateRuleKeysOnly", Make<ingest::UpdateRuleRequest>([](auto& m) {
       // With only the key fields set, the bytes end after fields 1 and 2; the optional members
       // stay absent, unlike the explicit false of UpdateRuleEnabledPresentFalse, which writes 58
       // 00.
       m.set_bucket("b");
       m.set_rule_id("r");
     }),
     "0A 01 62 12 01 72"},
    {"TriggerIngestNestedBucket",
     Make<ingest::TriggerIngestRequest>([](auto& m) { m.mutable_object()->set_bucket("b"); }),
     "0A 03 0A 01 62"},
    {"UpdateSourceEnabledPresentFalse",
     Make<source::UpdateSourceRequest>([](auto& m) { m.set_enabled(false); }), "38 00"},
    {"StoreCredentialEmptyOauth2Member",
     Make<source::StoreCredentialRequest>([](auto& m) { m.mutable_oauth2(); }), "5A 00"},
    {"StoreCredentialNoMember", Make<source::StoreCredentialRequest>([](auto&) {}), ""},
    {"CreatePipelineEmptyTemplateIsStillTheMember",
     Make<pipeline::CreatePipelineRequest>([](auto& m) { m.set_mervane_template(""); }), "1A 00"},
    {"UpdatePipelineOptionsPresentEmpty",
     Make<pipeline::UpdatePipelineRequest>([](auto& m) { m.mutable_options(); }), "2A 00"},
    {"TypeRefUnspecifiedPrimitiveHeld",
     Make<common::TypeRef>([](auto& m) { m.set_primitive(common::TYPE_REF_PRIMITIVE_UNSPECIFIED); }),
     "08 00"},
    {"NumericMinimumPresentZero", Make<common::NumericConstraints>([](auto& m) { m.set_minimum(0); }),
     "09 00 00 00 00 00 00 00 00"},
    {"EnumVariantIntegerAbove2To53",
     Make<common::EnumVariant>([](auto& m) { m.set_value_integer((int64_t{1} << 53) + 1); }),
     "10 81 80 80 80 80 80 80 10"},
    {"TablePipelineIdPresentEmpty", Make<tables::Table>([](auto& m) { m.set_pipeline_id(""); }), "52 00"},
    {"RestoreVersionPresentZero", Make<tables::RestoreRequest>([](auto& m) { m.set_version(0); }), "18 00"},
    {"HistoryEntryWrittenInNumberOrder", Make<tables::HistoryEntry>([](auto& m) {
       // Set in the opposite order to the bytes: read_version goes out first as field 4 (20 02)
       // and version as field 5 (28 01), since encoding follows field number, not call order.
       m.set_version(1);
       m.set_read_version(2);
     }),
     "20 02 28 01"},
    {"QueryResponseReasonAfterPartitions", Make<tables::QueryResponse>([](auto& m) {
       // The same rule across a gap: partitions_queried is field 6 (30 01) and strategy_reason
       // field 10 (52 01 ...), so the reason set first is written last.
       m.set_strategy_reason("x");
       m.set_partitions_queried(1);
     }),
     "30 01 52 01 78"},
    {"ExecuteEmptyDdlMember", Make<tables::ExecuteResponse>([](auto& m) { m.mutable_ddl(); }), "1A 00"},
    {"FilterGroupAndIsNotWritten",
     Make<vector::FilterGroup>([](auto& m) { m.set_op(vector::LOGICAL_OP_AND); }), ""},
    {"FilterGroupOr", Make<vector::FilterGroup>([](auto& m) { m.set_op(vector::LOGICAL_OP_OR); }), "08 01"},
    {"FilterGroupNested",
     Make<vector::FilterGroup>([](auto& m) { m.add_groups()->add_groups()->set_op(vector::LOGICAL_OP_OR); }),
     "1A 04 1A 02 08 01"},
    {"ConfigureEngineEmptyEndpointAndZeroPort", Make<vector::ConfigureEngineRequest>([](auto& m) {
       // Both fields are present at their zero values: the empty endpoint goes out as field 3 with
       // length 0 (1A 00) and the zero port as field 5 (28 00).
       m.set_lumbra_endpoint("");
       m.set_lumbra_port(0);
     }),
     "1A 00 28 00"},
    {"VectorRecordInNumberOrder", Make<vector::VectorRecord>([](auto& m) {
       // The three fields go out as numbers 1, 3 and 8; dense_int8 is a bytes field, so its one
       // raw byte is written after the length as it is.
       m.set_id("r");
       m.set_text("t");
       m.set_dense_int8("\x01");
     }),
     "0A 01 72 1A 01 74 42 01 01"},
    {"SearchEmptyS3KeyIsStillTheMember", Make<vector::SearchRequest>([](auto& m) { m.set_s3_key(""); }),
     "22 00"},
    {"SearchPreFilterPresentEmpty", Make<vector::SearchRequest>([](auto& m) { m.mutable_pre_filter(); }),
     "32 00"},
    {"SearchMinScoreIsAFloat", Make<vector::SearchRequest>([](auto& m) { m.set_min_score(0.1f); }),
     "4D CD CC CC 3D"},
    {"SearchResultContentPresentEmpty", Make<vector::SearchResult>([](auto& m) { m.set_content(""); }),
     "3A 00"},
    {"SparseIndicesPacked", Make<vector::SparseVector>([](auto& m) {
       // Repeated scalars are packed into one length-delimited field 1 of three bytes: 1 takes one
       // byte and 300 takes two, AC 02, since 300 is 44 + 2 × 128 and the low group 0x2C carries
       // the continuation bit.
       m.add_indices(1);
       m.add_indices(300);
     }),
     "0A 03 01 AC 02"},
};

// The fixture only binds the parameter type; each TEST_P below runs once for every kWireCases
// entry.
class StorageWire : public testing::TestWithParam<WireCase> {};

// Encode direction: the freshly built message must give exactly the golden hex. The ObjectInfo
// case inserts key b before a yet expects a first, so Encode has to write map entries in key
// order.
TEST_P(StorageWire, EncodesToExactBytes) { EXPECT_EQ(Hex(Encode(*GetParam().build())), GetParam().hex); }

TEST_P(StorageWire, BytesReadBackToTheSameMessage) {
  std::unique_ptr<pb::Message> want = GetParam().build();
  // New() gives an empty message of the same concrete type as want, so one test body serves every
  // message type in the table.
  std::unique_ptr<pb::Message> got(want->New());
  ASSERT_TRUE(got->ParseFromString(Bytes(GetParam().hex)));
  // MessageDifferencer treats a field set on one side and absent on the other as a difference, so
  // a decoded present zero must match the built one; ShortDebugString shows what was read.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->ShortDebugString();
  // Encoding the decoded copy again must give back the same bytes, so nothing read is dropped or
  // reordered.
  EXPECT_EQ(Hex(Encode(*got)), GetParam().hex);
}

// The name lambda makes each case name the test's suffix, as in
// Golden/StorageWire.EncodesToExactBytes/UpdateBucketNameOnly; gtest needs these names unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Golden, StorageWire, testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each pair decodes the same message without and with a zero-valued field; only the has_ accessor
// tells them apart.
TEST(StoragePresence, AbsentAndPresentZeroDiffer) {
  EXPECT_FALSE(Decode<storage::UpdateBucketRequest>("0A 01 62").has_storage_quota_bytes());
  EXPECT_TRUE(Decode<storage::UpdateBucketRequest>("0A 01 62 18 00").has_storage_quota_bytes());
  EXPECT_FALSE(Decode<ingest::UpdateRuleRequest>("").has_include_patterns());
  EXPECT_TRUE(Decode<ingest::UpdateRuleRequest>("2A 00").has_include_patterns());
  EXPECT_FALSE(Decode<source::Source>("").has_last_error());
  // 92 01 is a two-byte tag: 0x12 + 1 × 128 = 146, field 18 length-delimited, holding an empty
  // last_error.
  EXPECT_TRUE(Decode<source::Source>("92 01 00").has_last_error());
  EXPECT_FALSE(Decode<vector::SearchResult>("").has_content());
  EXPECT_TRUE(Decode<vector::SearchResult>("3A 00").has_content());
  // The accessor yields an empty string either way, so code that must tell absent from empty has
  // to ask has_content().
  EXPECT_EQ(Decode<vector::SearchResult>("").content(), Decode<vector::SearchResult>("3A 00").content());
  EXPECT_FALSE(Decode<tables::ExecuteDdlResult>("").has_version());
  EXPECT_TRUE(Decode<tables::ExecuteDdlResult>("18 00").has_version());
}

// Handlers read nested replies without checking each level.
TEST(StorageAccessors, AbsentPartsReadAsZeroValues) {
  // Reading through an unset submessage returns its default instance, so the chain below yields
  // zeros instead of failing.
  const storage::ListBucketsResponse empty;
  EXPECT_FALSE(empty.has_pagination());
  EXPECT_EQ(empty.pagination().total_count(), 0);
  EXPECT_EQ(empty.pagination().next_page_token(), "");

  common::TypeRef none;
  EXPECT_EQ(none.kind_case(), common::TypeRef::KIND_NOT_SET);
  // 12 01 is field 2 with a one-byte string, which selects the enum_name member of the kind oneof.
  common::TypeRef named = Decode<common::TypeRef>("12 01 45");
  EXPECT_EQ(named.kind_case(), common::TypeRef::kEnumName);
  // Reading a member the oneof does not hold returns that member's zero value.
  EXPECT_EQ(named.primitive(), common::TYPE_REF_PRIMITIVE_UNSPECIFIED);
  EXPECT_FALSE(named.has_list());
  // list() is unset, so item() comes from default instances two levels down and still yields an
  // empty name.
  EXPECT_EQ(named.list().item().enum_name(), "");

  auto group = Decode<vector::FilterGroup>("");
  // No bytes decode to LOGICAL_OP_AND, so AND is the enum's zero value; that is also why
  // FilterGroupAndIsNotWritten expects no bytes.
  EXPECT_EQ(group.op(), vector::LOGICAL_OP_AND);
}

TEST(StorageOneofs, SettingAnotherMemberReplacesTheFirst) {
  vector::SearchRequest search;
  search.set_text("q");
  // mutable_vector() switches the query oneof from text to vector and clears the text set just
  // before.
  search.mutable_vector()->add_values(1);
  EXPECT_EQ(search.query_case(), vector::SearchRequest::kVector);
  EXPECT_EQ(search.text(), "");
  // Only field 3 is written: a six-byte message whose field 1 packs one float, 1.0 being 00 00 80
  // 3F in little-endian order.
  EXPECT_EQ(Hex(Encode(search)), "1A 06 0A 04 00 00 80 3F");

  pipeline::CreatePipelineRequest create;
  create.set_mervane_template("t");
  create.set_spawn_from_template("s");
  EXPECT_EQ(create.script_source_case(), pipeline::CreatePipelineRequest::kSpawnFromTemplate);
  // Only field 4 remains; the template set first is gone from the bytes.
  EXPECT_EQ(Hex(Encode(create)), "22 01 73");

  source::StoreCredentialRequest store;
  store.mutable_api_key()->set_api_key("k");
  // mutable_pat() alone selects pat and discards the api_key set before, though pat itself stays
  // empty.
  store.mutable_pat();
  EXPECT_FALSE(store.has_api_key());
  EXPECT_EQ(store.credential_data_case(), source::StoreCredentialRequest::kPat);

  // A record holds one dense encoding; sparse may sit beside any of them.
  vector::VectorRecord record;
  record.mutable_dense_float()->add_values(1);
  // set_dense_bfloat16 drops dense_float, since both belong to the dense oneof.
  record.set_dense_bfloat16("ab");
  record.mutable_sparse()->add_indices(3);
  EXPECT_FALSE(record.has_dense_float());
  EXPECT_EQ(record.dense_case(), vector::VectorRecord::kDenseBfloat16);
  // sparse lies outside that oneof, so it survives the switch.
  EXPECT_TRUE(record.has_sparse());
}

// Open enumerations: a number no value names is kept, written back and shown
// by its digits; the protocol-buffer JSON mapping writes it as a number.
TEST(StorageEnums, UndeclaredNumbersSurvive) {
  for (int number : {2, 21}) {
    SCOPED_TRACE(number);
    source::Source s;
    // The setter takes the enum type, so the number is cast; an open enumeration stores it
    // unchanged.
    s.set_provider(static_cast<source::SourceProvider>(number));
    std::string bytes = Encode(s);
    auto back = Decode<source::Source>(Hex(bytes));
    EXPECT_EQ(static_cast<int>(back.provider()), number);
    // The re-encoded bytes must equal the first encoding, so the unnamed number is written back as
    // it came.
    EXPECT_EQ(Encode(back), bytes);
    EXPECT_EQ(rzproto::EnumText(back.provider()), std::to_string(number));
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(back, &json).ok());
    EXPECT_EQ(json, "{\"provider\":" + std::to_string(number) + "}");
  }
  EXPECT_EQ(rzproto::EnumText(source::SOURCE_PROVIDER_GITHUB), "SOURCE_PROVIDER_GITHUB");
  // 50 is field 10 as a varint holding 9, a number distance_metric does not name, which EnumText
  // then shows as digits.
  auto collection = Decode<vector::Collection>("50 09");
  EXPECT_EQ(rzproto::EnumText(collection.distance_metric()), "9");
  EXPECT_EQ(Hex(Encode(collection)), "50 09");
}

// The protocol-buffer JSON mapping the transport sends and reads: present
// zeros written, 64-bit integers as strings, 32-bit ones as numbers.
TEST(StorageJson, MappingOfPresenceAndIntegerWidths) {
  // Message factories paired with the exact JSON that MessageToJsonString must print with its
  // default options.
  const struct {
    const char* name;
    std::function<std::unique_ptr<pb::Message>()> build;
    const char* json;
  } kCases[] = {
      {"quota present zero", Make<storage::UpdateBucketRequest>([](auto& m) {
         // The output lists description before storageQuotaBytes, the same order as on the wire
         // (field 2, then 3); the int64 quota is a quoted string and the explicitly empty
         // description is still printed.
         m.set_name("b");
         m.set_storage_quota_bytes(0);
         m.set_description("");
       }),
       R"({"name":"b","description":"","storageQuotaBytes":"0"})"},
      {"int32 stays a number", Make<storage::ListObjectsResponse>([](auto& m) {
         // key_count is an int32 and prints as 2, while the int64 size inside objects prints as
         // "7".
         m.set_key_count(2);
         m.add_objects()->set_size(7);
       }),
       R"({"objects":[{"size":"7"}],"keyCount":2})"},
      {"present empty list", Make<ingest::UpdateRuleRequest>([](auto& m) {
         // A present but empty message prints as {}, and false prints because enabled has
         // presence.
         m.mutable_include_patterns();
         m.set_enabled(false);
       }),
       R"({"includePatterns":{},"enabled":false})"},
      {"empty template member",
       Make<pipeline::CreatePipelineRequest>([](auto& m) { m.set_mervane_template(""); }),
       R"({"mervaneTemplate":""})"},
      {"present empty options", Make<pipeline::UpdatePipelineRequest>([](auto& m) { m.mutable_options(); }),
       R"({"options":{}})"},
      {"execute with a query", Make<tables::ExecuteResponse>([](auto& m) { m.mutable_query(); }),
       R"({"query":{}})"},
      {"execute with nothing", Make<tables::ExecuteResponse>([](auto&) {}), "{}"},
      {"rows are strings", Make<tables::InsertRequest>([](auto& m) { m.add_rows(R"({"a":1})"); }),
       R"({"rows":["{\"a\":1}"]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string json;
    // With default options, fields that have no presence and hold zero are left out, which the
    // "execute with nothing" case relies on to print {}.
    ASSERT_TRUE(pb::util::MessageToJsonString(*c.build(), &json).ok());
    EXPECT_EQ(json, c.json);
  }

  storage::PolicyStatement by_name, by_number;
  // JSON parsing accepts an enum by name or by number; both land on POLICY_EFFECT_DENY, so its
  // number is 2.
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"effect":"POLICY_EFFECT_DENY"})", &by_name).ok());
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"effect":2})", &by_number).ok());
  EXPECT_EQ(by_name.effect(), storage::POLICY_EFFECT_DENY);
  EXPECT_EQ(by_number.effect(), storage::POLICY_EFFECT_DENY);

  storage::DeleteBucketResponse deleted;
  // A reply with nothing set is accepted both as {} and as zero bytes.
  EXPECT_TRUE(pb::util::JsonStringToMessage("{}", &deleted).ok());
  EXPECT_TRUE(deleted.ParseFromString(""));
}

}  // namespace
