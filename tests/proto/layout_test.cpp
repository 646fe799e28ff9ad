// One layout for every message in every build. The generated code and
// libprotobuf are compiled plainly, while a sanitized build instruments the
// file below: what the library writes, its inline accessors must read at the
// same offsets, and the other way round. A message with a map field is the
// case that differed once (GCC's ThreadSanitizer macro widens protobuf's map
// field); the key and size below sit after the map in ObjectInfo.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

#include "qorb_storage.pb.h"

namespace {

namespace storage = tavri::qorb::storage::v1;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

TEST(Layout, LibraryWritesWhatInlineAccessorsRead) {
  storage::ListObjectsResponse list;
  ASSERT_TRUE(
      JsonStringToMessage(R"({"objects":[{"key":"x","size":3,"userMetadata":{"a":"b"}}]})", &list).ok());
  ASSERT_EQ(list.objects_size(), 1);
  const storage::ObjectInfo& info = list.objects(0);
  // Where the layouts differ, the map's own members are off too: stop
  // before reading them.
  ASSERT_EQ(info.key(), "x");
  ASSERT_EQ(info.size(), 3);
  ASSERT_EQ(info.user_metadata().size(), 1u);
  EXPECT_EQ(info.user_metadata().at("a"), "b");
}

TEST(Layout, InlineAccessorsWriteWhatTheLibraryReads) {
  storage::ObjectInfo info;
  info.set_key("x");
  info.set_size(3);
  std::string json;
  ASSERT_TRUE(MessageToJsonString(info, &json).ok());
  ASSERT_EQ(json, R"({"key":"x","size":"3"})");
  (*info.mutable_user_metadata())["a"] = "b";
  json.clear();
  ASSERT_TRUE(MessageToJsonString(info, &json).ok());
  EXPECT_EQ(json, R"({"key":"x","size":"3","userMetadata":{"a":"b"}})");
}

}  // namespace
