// Wire bytes of the vector-database schemas: presence of zero values, unknown
// numbers kept, and the Milvus search placeholder group a server decodes.
#include <gtest/gtest.h>

#include <string>

#include "lumbra.pb.h"
#include "milvus/common.pb.h"
#include "milvus/milvus.pb.h"
#include "tests/support/wire_bytes.h"

namespace {

using rz::test::Bytes;
using rz::test::Encode;
using rz::test::Hex;
namespace v1 = tavri::lumbra::v1;
namespace mc = milvus::proto::common;
namespace mv = milvus::proto::milvus;

// Tag 18 is field 3 as a varint. port tracks presence, so 0 is written and read back as set, while
// a default message has it unset.
TEST(LumbraWire, PresentZeroValuesAreSentAndReadBack) {
  v1::ServiceAccess access;
  access.set_port(0);
  EXPECT_EQ(Hex(Encode(access)), "18 00");
  v1::ServiceAccess read;
  ASSERT_TRUE(read.ParseFromString(Bytes("18 00")));
  EXPECT_TRUE(read.has_port());
  EXPECT_FALSE(v1::ServiceAccess().has_port());

  v1::CreateBackupRequest backup;
  EXPECT_EQ(Hex(Encode(backup)), "");
  backup.set_backup_name("");
  // An empty string in a field with presence is written as 2A 00: field 5 with length 0.
  EXPECT_EQ(Hex(Encode(backup)), "2A 00");

  // Plain fields of the same kinds stay off the wire at zero.
  v1::UpdateBackupPolicyRequest policy;
  policy.set_is_active(false);
  policy.set_retention_count(0);
  EXPECT_EQ(Hex(Encode(policy)), "");
  EXPECT_EQ(Hex(Encode(v1::HealthRequest())), "");

  v1::GetServiceResponse service;
  service.mutable_config();
  v1::GetServiceResponse back;
  ASSERT_TRUE(back.ParseFromString(Encode(service)));
  EXPECT_TRUE(back.has_config());
}

TEST(LumbraWire, ResourceConfigEncodesInNumberOrder) {
  v1::ClusterResourceConfig res;
  res.set_version("2.5");
  res.set_compute_units(4);
  // Fields go out in number order: compute_units as field 5 (28 04), then version as field 8 (42,
  // length 3, the text "2.5"), though version is declared first.
  EXPECT_EQ(Hex(Encode(res)), "28 04 42 03 32 2E 35");
}

TEST(LumbraWire, UnassignedNumberSurvivesReencoding) {
  v1::GetClusterRequest req;
  // Field 1 (0A) is not declared here, so it is kept as an unknown field; cluster_id is field 2.
  ASSERT_TRUE(req.ParseFromString(Bytes("0A 01 78 12 02 63 31")));
  EXPECT_EQ(req.cluster_id(), "c1");
  // Known fields are written first and unknown ones after, so the order flips once and then stays.
  EXPECT_EQ(Hex(req.SerializeAsString()), "12 02 63 31 0A 01 78");
  v1::GetClusterRequest again;
  ASSERT_TRUE(again.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(Hex(again.SerializeAsString()), "12 02 63 31 0A 01 78");
}

TEST(MilvusWire, SearchPlaceholderGroup) {
  mc::PlaceholderGroup group;
  mc::PlaceholderValue* v = group.add_placeholders();
  v->set_tag("$0");
  v->set_type(mc::FloatVector);
  v->add_values(Bytes("00 00 C0 3F 00 00 00 40 00 00 80 BE"));
  // Inside the placeholder, the tag is field 1, the type is field 2 written as 65, and the 12
  // value bytes are field 3. That gives 4 + 2 + 14 = 20 bytes after the outer 0A 14.
  EXPECT_EQ(Hex(Encode(group)), "0A 14 0A 02 24 30 10 65 1A 0C 00 00 C0 3F 00 00 00 40 00 00 80 BE");

  // The group is one case of the search input; setting the other replaces it.
  mv::SearchRequest search;
  search.set_placeholder_group(Encode(group));
  EXPECT_EQ(search.search_input_case(), mv::SearchRequest::kPlaceholderGroup);
  // placeholder_group is field 6 of SearchRequest, held as raw bytes: tag 32, then length 0x16 =
  // 22 = 2 + 20.
  EXPECT_EQ(Hex(Encode(search)).substr(0, 5), "32 16");
  search.mutable_ids();
  EXPECT_EQ(search.search_input_case(), mv::SearchRequest::kIds);
  // B2 01 is 50 + 128 = 178, field 22 with wire type 2; the empty ids message replaced the group
  // entirely.
  EXPECT_EQ(Hex(Encode(search)), "B2 01 00");
}

TEST(MilvusWire, StatusBeyondJsonSafeIntegers) {
  mv::DescribeCollectionResponse r;
  // 2^53 + 1 is the first integer a double cannot hold exactly; the binary form keeps it.
  r.set_collectionid(9007199254740993LL);
  mv::DescribeCollectionResponse back;
  ASSERT_TRUE(back.ParseFromString(Encode(r)));
  EXPECT_EQ(back.collectionid(), 9007199254740993LL);
  EXPECT_EQ(mc::ErrorCode_Name(mc::RateLimit), "RateLimit");
  EXPECT_EQ(mc::ErrorCode_descriptor()->value_count(), 64);
}

}  // namespace
