#include "qorb/object_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/fakes/storage_server.h"
#include "tests/support/scoped.h"

namespace rz::qorb {
namespace {

using fakes::StorageServer;
using testing::IsEmpty;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

TEST(ObjectUrl, SchemeEscapingAndDotSegments) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* key;
    const char* want;  // the URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"host:443", "b1", "a/b c.txt", "https://host:443/b1/a/b%20c.txt", true},
      {"http://127.0.0.1:9", "b 1", "k?#", "http://127.0.0.1:9/b%201/k%3F%23", true},
      {"https://h", "b", "dir/", "https://h/b/dir/", true},
      {"HTTP://h", "b", "k", "https://HTTP://h/b/k", true},
      {"h", "b/x", "k", "https://h/b%2Fx/k", true},
      {"h", "..", "k", R"(invalid path value for bucket: "..")", false},
      {"h", "b", "../../admin/buckets/prod", R"(invalid path value for key: "../../admin/buckets/prod")",
       false},
      {"h", "b", "a/..", R"(invalid path value for key: "a/..")", false},
      {"h", "b", "a/.../b", "https://h/b/a/.../b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto url = object_url(c.endpoint, c.bucket, c.key);
    ASSERT_EQ(url.ok(), c.ok);
    EXPECT_EQ(c.ok ? *url : url.error().text(), c.want);
  }
}

TEST(PutObject, StreamsTheFileWithItsLengthAndCredentials) {
  StorageServer server;
  server.put_object("/b1/dir/data.bin", "");
  test::TempDir dir;
  const std::string path = dir.path() + "/data.bin";
  const std::string data = pattern(3 << 20);
  std::ofstream(path, std::ios::binary) << data;

  auto r = put_object({server.endpoint(), "tok", "org"}, "b1", "dir/data.bin", path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bytes, data.size());
  EXPECT_TRUE(server.object("/b1/dir/data.bin") == data);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("x-organization-id"), "org");
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
}

TEST(PutObject, ErrorsAndRefusals) {
  StorageServer server;
  server.on("PUT", "/b1/k", StorageServer::Reply::text(403, "denied"));
  test::TempDir dir;
  const std::string file = dir.path() + "/f";
  std::ofstream(file) << "x";

  auto denied = put_object({server.endpoint(), "", ""}, "b1", "k", file);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->error_body, "denied");

  auto missing = put_object({server.endpoint(), "", ""}, "b1", "k", dir.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/nope: No such file or directory");

  auto directory = put_object({server.endpoint(), "", ""}, "b1", "k", dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "open " + dir.path() + ": not a regular file");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(GetObject, WholeRangedAndErrorReplies) {
  const std::string data = pattern(200000);
  StorageServer server;
  server.put_object("/b1/blob", data);
  // A server that ignores Range answers 200 with everything.
  server.on("GET", "/b1/plain", StorageServer::Reply::text(200, data));
  server.on("GET", "/b1/gone", StorageServer::Reply::text(404, "no such key"));
  const ObjectAccess access{server.endpoint(), "tok", ""};

  struct Case {
    const char* name;
    const char* key;
    std::optional<ByteRange> range;
    long status;
    std::string want;
    std::string range_header;  // "" when none is sent
  };
  const Case cases[] = {
      {"whole", "blob", std::nullopt, 200, data, ""},
      {"range", "blob", ByteRange{70000, 1000}, 206, data.substr(70000, 1000), "bytes=70000-70999"},
      {"range past the end is cut", "blob", ByteRange{199990, 100}, 206, data.substr(199990),
       "bytes=199990-200089"},
      {"range ignored by the server", "plain", ByteRange{123457, 4096}, 200, data.substr(123457, 4096),
       "bytes=123457-127552"},
      {"error body kept apart", "gone", ByteRange{0, 10}, 404, "", "bytes=0-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    std::string got;
    auto r = get_object(access, "b1", c.key, c.range, [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want);
    EXPECT_EQ(r->bytes, c.want.size());
    if (c.status == 404) {
      EXPECT_EQ(r->error_body, "no such key");
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header("Range"), c.range_header);
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok");
    EXPECT_FALSE(seen.back().has_header("Content-Type"));
  }

  // Nothing to read: nothing sent.
  const size_t before = server.requests().size();
  auto empty = get_object(access, "b1", "blob", ByteRange{5, 0}, [](std::string_view) { return true; });
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_THAT(server.problems(), IsEmpty());
}

TEST(GetObject, SinkCanStopTheRead) {
  StorageServer server;
  server.put_object("/b1/blob", pattern(1 << 20));
  auto r = get_object({server.endpoint(), "", ""}, "b1", "blob", std::nullopt,
                      [](std::string_view) { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), testing::EndsWith("reply body aborted by the reader"));
}

}  // namespace
}  // namespace rz::qorb
