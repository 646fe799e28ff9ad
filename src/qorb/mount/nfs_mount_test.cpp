#include "qorb/mount/nfs_mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/memfs_tree.h"
#include "tests/support/mount_bench.h"

namespace rz::qorb::mount {
namespace {

using fakes::StorageServer;

// Object i of the listing was last modified at kNfsModified + i.
constexpr int64_t kNfsModified = 1700000000;

std::string listing_of(const std::vector<std::string>& keys) {
  std::string json = R"({"objects":[)";
  for (size_t i = 0; i < keys.size(); ++i) {
    json += (i ? "," : "") + std::string(R"({"key":")") + keys[i] + R"(","lastModified":")" +
            std::to_string(kNfsModified + int64_t(i)) + "\"}";
  }
  return json + "]}";
}

// The start-up copy: which objects become files, what is asked of the
// storage API, what is printed, and each file's times.
TEST(NfsCopy, Run) {
  // A stalled body is cut by the low-speed rule; the tests cannot wait its
  // minute, and a whole one must not be cut on a loaded machine.
  test::ScopedEnv low_speed("RZ_OBJECT_LOW_SPEED_MS", "3000");
  struct Object {
    std::string key;
    std::string bytes;
    int status = 0;                                            // 0: its bytes with 200
    std::optional<StorageServer::Reply> reply = std::nullopt;  // in place of the bytes
  };
  using Reply = StorageServer::Reply;
  const auto short_of_length = Reply::cut(200, 4096, 8192);
  const auto chunked_cut = Reply::cut(200, 4096);
  const auto stalled = Reply::endless(200, 4096, 8192);
  struct Case {
    const char* name;
    std::vector<Object> objects;  // listed in this order
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"nested keys", {{"a/b", "bb"}, {"a/c", "c"}, {"x", ""}}, {"a/", "a/b 2", "a/c 1", "x 0"}},
      {"a file first: the key below it is left out", {{"a", "1"}, {"a/b", "22"}}, {"a 1"}},
      {"a directory first: the file of its name is left out", {{"a/b", "22"}, {"a", "1"}}, {"a/", "a/b 2"}},
      {"keys naming no place in the tree",
       {{"/lead", "1"}, {"d//e", "1"}, {"d/./e", "1"}, {"../up", "1"}, {"t/", "1"}, {"ok", "1"}},
       {"ok 1"}},
      {"refused and missing downloads", {{"deny", "1", 403}, {"gone", "1", 404}, {"ok", "1"}}, {"ok 1"}},
      {"downloads broken off are left out, with the directories made for them",
       {{"short/of/length", "", 0, short_of_length},
        {"d/chunked", "", 0, chunked_cut},
        {"d/ok", "1"},
        {"stalled", "", 0, stalled},
        {"whole", "ab"}},
       {"d/", "d/ok 1", "whole 2"}},
      {"a key broken off frees its name for the next",
       {{"a/b", "", 0, short_of_length}, {"a", "1"}},
       {"a 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MountBench b;
    std::vector<std::string> keys;
    for (const Object& o : c.objects) {
      keys.push_back(o.key);
      if (o.reply) {
        b.server.on("GET", "/b1/" + o.key, *o.reply);
        continue;
      }
      b.server.put_object("/b1/" + o.key, o.bytes);
      if (o.status) b.server.set_object_status("/b1/" + o.key, o.status);
    }
    b.server.on("GET", "/b1/objects", StorageServer::Reply::json(listing_of(keys)));
    MemFs fs(0, 0);
    copy_bucket(b.access, "b1", fs);
    EXPECT_EQ(test::memfs_tree(fs), c.tree);
    EXPECT_EQ(b.output(), "");
    for (size_t i = 0; i < c.objects.size(); ++i) {
      const Object& o = c.objects[i];
      // Every listed key is fetched once, whole, unless it cannot be placed
      // in a URL at all.
      if (o.key.starts_with("/") || o.key.find("/./") != o.key.npos || o.key.starts_with("../")) continue;
      auto reqs = b.server.requests("GET", "/b1/" + o.key);
      ASSERT_EQ(reqs.size(), 1u) << o.key;
      EXPECT_FALSE(reqs[0].has_header("Range"));
      // A copied file carries its object's time, not the copy's.
      Attr a;
      if (!test::memfs_find(fs, o.key, a) || a.type != NodeType::File) continue;
      const int64_t want = kNfsModified + int64_t(i);
      for (const timespec& t : {a.atime, a.mtime, a.ctime}) {
        EXPECT_EQ(t.tv_sec, want) << o.key;
        EXPECT_EQ(t.tv_nsec, 0) << o.key;
      }
    }
  }
}

TEST(NfsCopy, FailedListingLeavesTheTreeEmpty) {
  test::MountBench b;
  b.server.on("GET", "/b1/objects", StorageServer::Reply::json(R"({"message":"down"})", 503));
  MemFs fs(0, 0);
  copy_bucket(b.access, "b1", fs);
  EXPECT_TRUE(test::memfs_tree(fs).empty());
  EXPECT_THAT(b.output(), testing::StartsWith("Listing objects for NFS failed: "));
  EXPECT_THAT(b.output(), testing::EndsWith("\n"));
  EXPECT_EQ(b.server.requests().size(), 1u);
}

TEST(ShellQuote, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/mnt/b1", "'/mnt/b1'"},
      {"/tmp/a b;rm -rf x", "'/tmp/a b;rm -rf x'"},
      {"/it's", "'/it'\\''s'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

}  // namespace
}  // namespace rz::qorb::mount
