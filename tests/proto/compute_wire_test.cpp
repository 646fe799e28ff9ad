// Wire bytes of the compute service messages: presence of optional scalars,
// oneof members set to zero values, packed and map encodings, and the replies
// whose "absent" and "empty" forms mean different things to the commands.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "furnel_compute.pb.h"
#include "rzproto/enum_text.h"
#include "tests/support/proto_cases.h"

namespace {

using rz::test::Bytes;
using rz::test::Encode;
using rz::test::Hex;

namespace pb = google::protobuf;
namespace v1 = tavri::furnel::v1;

using rz::test::Decode;
using rz::test::Make;
using rz::test::WireCase;

// Each case pairs a name with a builder and the expected encoding in spaced hex, and an empty
// string means no bytes at all. A tag byte is the field number shifted left by three plus the wire
// type. So "58 00" is field 11 as a varint holding 0, and "80 01 00" is field 16 (0x80 0x01 = 128
// = 16 << 3) holding 0. Both are written only because those fields track presence.
const WireCase kWireCases[] = {
    {"UpdateMcpEnabledPresentFalse",
     Make<v1::UpdateAppConfigRequest>([](auto& m) { m.set_mcp_enabled(false); }), "58 00"},
    {"UpdateMcpEnabledAbsent", Make<v1::UpdateAppConfigRequest>([](auto&) {}), ""},
    {"UpdateMaxConcurrencyPresentZero",
     Make<v1::UpdateAppConfigRequest>([](auto& m) { m.set_max_concurrency(0); }), "80 01 00"},
    // The flag shares its name with the clear method of `tags`; the setter is
    // the only safe way to write it.
    {"UpdateClearTagsFlag", Make<v1::UpdateAppConfigRequest>([](auto& m) { m.set_clear_tags(true); }),
     "70 01"},
    {"CreateMcpEnabledFalseHasNoPresence",
     Make<v1::CreateAppRequest>([](auto& m) { m.set_mcp_enabled(false); }), ""},
    {"CreatePortsPacked", Make<v1::CreateAppRequest>([](auto& m) {
       // Packed form: one tag 82 01 (field 16, wire type 2), length 04, then the varints back to
       // back. 8080 = 63 × 128 + 16 gives 90 3F, and 9090 = 71 × 128 + 2 gives 82 47.
       m.add_ports(8080);
       m.add_ports(9090);
     }),
     "82 01 04 90 3F 82 47"},
    {"CreateEnvEntry", Make<v1::CreateAppRequest>([](auto& m) { (*m.mutable_env())["A"] = "1"; }),
     "1A 06 0A 01 41 12 01 31"},
    {"ListCatalogSourceTypePresentUnspecified",
     Make<v1::ListCatalogRequest>([](auto& m) { m.set_filter_source_type(v1::CATALOG_SOURCE_UNSPECIFIED); }),
     "40 00"},
    {"ListPublicCatalogSourceTypePresentUnspecified", Make<v1::ListPublicCatalogRequest>([](auto& m) {
       // The same field sits at number 7 here (tag 38) but at 8 in ListCatalogRequest (tag 40).
       m.set_filter_source_type(v1::CATALOG_SOURCE_UNSPECIFIED);
     }),
     "38 00"},
    {"ListPublicCatalogNumbersOneLower", Make<v1::ListPublicCatalogRequest>([](auto& m) {
       // Tag 08 is field 1 for limit, and tag 32 is field 6, wire type 2, for the modality string.
       m.set_limit(5);
       m.set_filter_input_modality("t");
     }),
     "08 05 32 01 74"},
    {"CatalogItemEmptyAppMember", Make<v1::CatalogItem>([](auto& m) { m.mutable_app(); }), "52 00"},
    {"CatalogDetailField9IsUpdateTime",
     Make<v1::CatalogDetailResponse>([](auto& m) { m.set_updated_at_ms(1); }), "48 01"},
    {"DeleteAppResponseEmpty", Make<v1::DeleteAppResponse>([](auto&) {}), ""},
    {"AppEventKindOther", Make<v1::AppEvent>([](auto& m) { m.set_kind(v1::APP_EVENT_KIND_OTHER); }), "10 63"},
    {"AppReplicaNestedStatus",
     Make<v1::AppReplica>([](auto& m) { m.set_status(v1::AppReplica::STATUS_RUNNING); }), "20 02"},
    // The request `invoke` sends: no http context, body byte for byte, and a
    // zero time-out left off the wire.
    {"InvokeCommandRequest", Make<v1::InvokeRequest>([](auto& m) {
       // Only fields 1, 2 and 4 (tag 22) reach the wire.
       m.set_organization_name("o");
       m.set_app_name("a");
       m.set_body("{}");
       m.set_timeout_ms(0);
     }),
     "0A 01 6F 12 01 61 22 02 7B 7D"},
    {"InvokeEmptyChunkIsStillTheMember", Make<v1::InvokeResponse>([](auto& m) { m.set_chunk(""); }), "12 00"},
    {"StreamCompileLogsFirstConnection", Make<v1::StreamCompileLogsRequest>([](auto& m) {
       m.set_deploy_id("d");
       m.set_from_start(true);
     }),
     "0A 01 64 10 01"},
    {"GetAppCodeCurrentVersion", Make<v1::GetAppCodeRequest>([](auto& m) { m.set_version(0); }), ""},
    {"GetMcpToolDefinitionActiveVersion",
     Make<v1::GetMcpToolDefinitionRequest>([](auto& m) { m.set_version(0); }), ""},
    {"VersionIsUnsigned32", Make<v1::GetAppVersionRequest>([](auto& m) { m.set_version(4294967295u); }),
     "18 FF FF FF FF 0F"},
    {"CompileSourceEmptySourceCode", Make<v1::CompileSource>([](auto& m) { m.set_source_code(""); }),
     "12 00"},
    {"CompileSourceBodyBetweenPlainFields", Make<v1::CompileSource>([](auto& m) {
       // A sub-message that has been touched but left empty still encodes, as 0A 00. The archive
       // member of the body oneof lands at field 3 (1A) and the map at field 4 (22).
       m.mutable_runtime();
       m.set_archive("z");
       (*m.mutable_build_args())["K"] = "V";
     }),
     "0A 00 1A 01 7A 22 06 0A 01 4B 12 01 56"},
    {"SaveDraftPrebuiltImage", Make<v1::SaveDraftRequest>([](auto& m) {
       // Lengths nest from the inside out: image_ref takes 3 bytes (0A 01 72), prebuilt wraps them
       // in 5, image in 7, and code at field 3 carries those 7.
       m.mutable_code()->mutable_image()->mutable_prebuilt()->set_image_ref("r");
     }),
     "1A 07 12 05 0A 03 0A 01 72"},
    {"DraftBuildArgsSortedWhenDeterministic", Make<v1::DraftInfo>([](auto& m) {
       (*m.mutable_build_args())["B"] = "2";
       (*m.mutable_build_args())["A"] = "1";
     }),
     "72 06 0A 01 41 12 01 31 72 06 0A 01 42 12 01 32"},
    {"DraftEmptyBuildArgs", Make<v1::DraftInfo>([](auto& m) { m.mutable_build_args(); }), ""},
    {"HealthCheckRequestEmpty", Make<v1::HealthCheckServiceRequest>([](auto&) {}), ""},
    {"CompileDraftTwoDeployIds", Make<v1::CompileDraftResponse>([](auto& m) {
       // Both deploy ids use number 2, once inside the draft at field 1 and once at the top level.
       m.mutable_draft()->set_deploy_id("a");
       m.set_deploy_id("b");
     }),
     "0A 03 12 01 61 12 01 62"},
};

class ComputeWire : public testing::TestWithParam<WireCase> {};

// The map case expects key A before key B although B was inserted first. That case passes only
// when Encode writes map entries in key order.
TEST_P(ComputeWire, EncodesToExactBytes) { EXPECT_EQ(Hex(Encode(*GetParam().build())), GetParam().hex); }

TEST_P(ComputeWire, BytesReadBackToTheSameMessage) {
  std::unique_ptr<pb::Message> want = GetParam().build();
  // New() gives an empty message of the same concrete type, so no case needs its type named here.
  std::unique_ptr<pb::Message> got(want->New());
  // Malformed hex or bytes that fail to parse stop this case here.
  ASSERT_TRUE(got->ParseFromString(Bytes(GetParam().hex)));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->ShortDebugString();
  // Re-encoding the parsed copy must give the same bytes, so present zero values and oneof choices
  // survive the round trip.
  EXPECT_EQ(Hex(Encode(*got)), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Golden, ComputeWire, testing::ValuesIn(kWireCases), rz::test::WireCaseName);

TEST(ComputeOptionalPresence, AbsentAndPresentZeroDiffer) {
  auto absent = Decode<v1::UpdateAppConfigRequest>("");
  EXPECT_FALSE(absent.has_mcp_enabled());
  EXPECT_FALSE(absent.has_max_concurrency());
  auto present = Decode<v1::UpdateAppConfigRequest>("58 00 80 01 00");
  EXPECT_TRUE(present.has_mcp_enabled());
  EXPECT_FALSE(present.mcp_enabled());
  EXPECT_TRUE(present.has_max_concurrency());
  EXPECT_EQ(present.max_concurrency(), 0u);
  // Clearing one field drops only its two bytes; the other present zero stays on the wire.
  present.clear_mcp_enabled();
  EXPECT_EQ(Hex(Encode(present)), "80 01 00");

  // The zero enumeration value still counts as set once it has been on the wire.
  EXPECT_FALSE(Decode<v1::ListCatalogRequest>("").has_filter_source_type());
  EXPECT_TRUE(Decode<v1::ListCatalogRequest>("40 00").has_filter_source_type());
  EXPECT_TRUE(Decode<v1::ListPublicCatalogRequest>("38 00").has_filter_source_type());
}

// The clear_* flags collide with the generated clear methods of the fields
// they name: on a non-const request the call empties the list; through a
// const reference it reads the flag.
TEST(ComputeClearFlags, ReadThroughConstReferenceOnly) {
  v1::UpdateAppConfigRequest req;
  req.add_tags("t");
  req.set_clear_tags(true);
  const v1::UpdateAppConfigRequest& view = req;
  EXPECT_TRUE(view.clear_tags());
  EXPECT_EQ(req.tags_size(), 1);
  req.clear_tags();  // the list method
  EXPECT_EQ(req.tags_size(), 0);
  // Emptying the list leaves the flag alone; only clear_clear_tags resets it.
  EXPECT_TRUE(view.clear_tags());
  req.clear_clear_tags();
  EXPECT_FALSE(view.clear_tags());
}

TEST(ComputeOneofs, LastMemberDecodedWins) {
  // The chunk (field 2) is decoded first, then an empty trailer (field 3) replaces it, so the
  // chunk text reads as empty.
  auto chunk_then_trailer = Decode<v1::InvokeResponse>("12 01 41 1A 00");
  EXPECT_EQ(chunk_then_trailer.payload_case(), v1::InvokeResponse::kTrailer);
  EXPECT_EQ(chunk_then_trailer.chunk(), "");

  auto trailer_then_chunk = Decode<v1::InvokeResponse>("1A 00 12 01 41");
  EXPECT_EQ(trailer_then_chunk.payload_case(), v1::InvokeResponse::kChunk);
  EXPECT_EQ(trailer_then_chunk.chunk(), "A");
  EXPECT_FALSE(trailer_then_chunk.has_trailer());
}

TEST(ComputeOneofs, NoMemberSetReadsAsZeroValues) {
  auto frame = Decode<v1::InvokeResponse>("");
  EXPECT_EQ(frame.payload_case(), v1::InvokeResponse::PAYLOAD_NOT_SET);
  EXPECT_FALSE(frame.has_head());
  EXPECT_FALSE(frame.has_trailer());
  EXPECT_EQ(frame.chunk(), "");
  // With no member set, the accessors still return default instances, so a head field reads 0.
  EXPECT_EQ(frame.head().status_code(), 0);

  // An empty string on the wire still selects the chunk member.
  auto empty_chunk = Decode<v1::InvokeResponse>("12 00");
  EXPECT_EQ(empty_chunk.payload_case(), v1::InvokeResponse::kChunk);

  auto item = Decode<v1::CatalogItem>("");
  EXPECT_EQ(item.source_case(), v1::CatalogItem::SOURCE_NOT_SET);
  EXPECT_FALSE(item.has_app());
  EXPECT_FALSE(item.has_model());
}

TEST(ComputeOneofs, SettingAnotherMemberReplacesTheFirst) {
  auto item = Decode<v1::CatalogItem>("52 00");
  EXPECT_EQ(item.source_case(), v1::CatalogItem::kApp);
  // The re-encoding holds only field 11 (5A), so the app member is gone entirely.
  item.mutable_model();
  EXPECT_EQ(item.source_case(), v1::CatalogItem::kModel);
  EXPECT_FALSE(item.has_app());
  EXPECT_EQ(Hex(Encode(item)), "5A 00");

  v1::CodeSource code;
  code.mutable_compile()->set_source_code("x");
  // Setting a member through nested mutable calls also switches the outer oneof, dropping the
  // compile source.
  code.mutable_image()->mutable_from_git()->set_url("u");
  EXPECT_EQ(code.source_case(), v1::CodeSource::kImage);
  EXPECT_FALSE(code.has_compile());

  auto body = Decode<v1::CompileSource>("12 00");
  EXPECT_EQ(body.body_case(), v1::CompileSource::kSourceCode);
  body.set_archive("a");
  EXPECT_EQ(body.source_code(), "");
  EXPECT_EQ(body.body_case(), v1::CompileSource::kArchive);

  auto variant = Decode<v1::ImageSource>("1A 00");
  EXPECT_EQ(variant.variant_case(), v1::ImageSource::kFromGit);
}

// Commands report "not found", "no draft" and "update failed" only for an
// absent sub-message; an empty one is a real reply.
TEST(ComputeAbsentReplies, AbsentDiffersFromEmpty) {
  // Zero bytes leave the sub-message absent; 0A 00 makes it present even though every field inside
  // is at its default.
  EXPECT_FALSE(Decode<v1::GetExecutionResponse>("").has_execution());
  EXPECT_TRUE(Decode<v1::GetExecutionResponse>("0A 00").has_execution());
  EXPECT_FALSE(Decode<v1::GetDraftInfoResponse>("").has_draft());
  auto unspecified_draft = Decode<v1::GetDraftInfoResponse>("0A 00");
  EXPECT_TRUE(unspecified_draft.has_draft());
  EXPECT_EQ(unspecified_draft.draft().status(), 0);
  EXPECT_FALSE(Decode<v1::GetAppResponse>("").has_app());
  EXPECT_FALSE(Decode<v1::UpdateAppConfigResponse>("").has_app());
  EXPECT_FALSE(Decode<v1::GetAppVersionResponse>("").has_app());
  EXPECT_FALSE(Decode<v1::RollbackAppResponse>("").has_app());
  EXPECT_TRUE(Decode<v1::RollbackAppResponse>("0A 00").has_app());

  // Only field 2 is on the wire, so the reply carries output without an execution record.
  auto output_only = Decode<v1::WatchExecutionResponse>("12 01 41");
  EXPECT_FALSE(output_only.has_execution());
  EXPECT_EQ(output_only.output_chunk(), "A");
}

TEST(ComputeUnknownValues, SurviveDecodeAndEncode) {
  // Value 8 is not declared, but the field keeps the number and writes it back unchanged.
  auto event = Decode<v1::AppEvent>("10 08");
  EXPECT_EQ(static_cast<int>(event.kind()), 8);
  EXPECT_EQ(Hex(Encode(event)), "10 08");
  // EnumText gives the decimal number for an undeclared value and the name for a declared one such
  // as 99.
  EXPECT_EQ(rzproto::EnumText(v1::AppEventKind_descriptor(), event.kind()), "8");
  EXPECT_EQ(rzproto::EnumText(v1::AppEventKind_descriptor(), 99), "APP_EVENT_KIND_OTHER");

  // A field this schema does not declare is kept and written back.
  auto app = Decode<v1::GetAppResponse>("0A 00 98 06 01");
  // Tag 98 06 is 0x18 + 6 × 128 = 792, which is field 99 as a varint. It is re-emitted after the
  // known field.
  EXPECT_EQ(Hex(Encode(app)), "0A 00 98 06 01");
}

// Default JSON printing gives lowerCamelCase keys, enum values by their full declared name, and
// the 64-bit count as a quoted string.
TEST(ComputeJson, DefaultNamesAndUnprefixedNestedEnumValues) {
  v1::AppReplica replica;
  replica.set_replica_id("r");
  replica.set_status(v1::AppReplica::STATUS_RUNNING);
  replica.set_cpu_millicores_used(1);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(replica, &json).ok());
  EXPECT_EQ(json, R"({"replicaId":"r","status":"STATUS_RUNNING","cpuMillicoresUsed":"1"})");

  v1::UpdateAppConfigRequest update;
  update.set_organization_name("o");
  // mcpEnabled prints as false because the field tracks presence; a plain bool at false would be
  // left out.
  update.set_mcp_enabled(false);
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(update, &json).ok());
  EXPECT_EQ(json, R"({"organizationName":"o","mcpEnabled":false})");

  v1::ListCatalogRequest back;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"filterSourceType":"CATALOG_SOURCE_MODEL"})", &back).ok());
  EXPECT_EQ(back.filter_source_type(), v1::CATALOG_SOURCE_MODEL);
}

}  // namespace
