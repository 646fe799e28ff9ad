#include "qorb/mount/memfs.h"

#include <gtest/gtest.h>

#include "tests/support/memfs_tree.h"

namespace rz::qorb::mount {
namespace {

TEST(MemFs, StartUpCopyPlacesKeys) {
  MemFs fs(0, 0);
  struct Case {
    const char* key;
    bool placed;
  };
  const Case keys[] = {
      {"a/b", true},    {"a/c", true},    {"x", true},     {"a", false},  // names an existing directory
      {"x/y", false},                                                     // runs through a file
      {"", false},      {"/lead", false}, {"d//e", false}, {"d/./e", false},
      {"../up", false}, {"t/", false},    {"x", true},  // again: truncated
  };
  for (const Case& k : keys) {
    SCOPED_TRACE(k.key);
    auto id = fs.open_truncated(k.key);
    EXPECT_EQ(id.has_value(), k.placed);
    if (id) {
      Wcc w;
      ASSERT_EQ(fs.write(*id, 0, "12", w), FsError::Ok);
    }
  }
  EXPECT_EQ(test::memfs_tree(fs), (std::vector<std::string>{"a/", "a/b 2", "a/c 2", "x 2"}));
}

TEST(MemFs, BytesAcrossChunksSparseAndTruncated) {
  MemFs fs(0, 0);
  uint64_t id = *fs.open_truncated("f");
  const uint64_t chunk = 2 << 20;  // the size of the chunks files are held in
  Wcc w;
  // Across a chunk boundary, then far beyond the end (a hole).
  ASSERT_EQ(fs.write(id, chunk - 2, "abcd", w), FsError::Ok);
  ASSERT_EQ(fs.write(id, 5 * chunk, "z", w), FsError::Ok);
  std::string out = "kept:";  // reads append
  bool eof = false;
  ASSERT_EQ(fs.read(id, chunk - 3, 6, out, eof), FsError::Ok);
  EXPECT_EQ(out, std::string("kept:\0abcd\0", 11));
  out.clear();
  ASSERT_EQ(fs.read(id, chunk - 3, 6, out, eof), FsError::Ok);
  EXPECT_EQ(out, std::string("\0abcd\0", 6));
  EXPECT_FALSE(eof);
  out.clear();
  ASSERT_EQ(fs.read(id, 3 * chunk, 3, out, eof), FsError::Ok);
  EXPECT_EQ(out, std::string(3, '\0'));
  out.clear();
  ASSERT_EQ(fs.read(id, 5 * chunk, 10, out, eof), FsError::Ok);
  EXPECT_EQ(out, "z");
  EXPECT_TRUE(eof);

  // Shrinking drops the bytes beyond; growing again reads zeros there.
  SetAttr shrink, grow;
  shrink.size = chunk - 1;
  grow.size = chunk + 4;
  ASSERT_EQ(fs.setattr(id, shrink, std::nullopt, w), FsError::Ok);
  ASSERT_EQ(fs.setattr(id, grow, std::nullopt, w), FsError::Ok);
  out.clear();
  ASSERT_EQ(fs.read(id, chunk - 2, 10, out, eof), FsError::Ok);
  EXPECT_EQ(out, std::string("a\0\0\0\0\0", 6));
  EXPECT_TRUE(eof);
  // The chunks wholly beyond the cut are gone too.
  SetAttr regrow;
  regrow.size = 6 * chunk;
  ASSERT_EQ(fs.setattr(id, regrow, std::nullopt, w), FsError::Ok);
  out.clear();
  ASSERT_EQ(fs.read(id, 5 * chunk, 2, out, eof), FsError::Ok);
  EXPECT_EQ(out, std::string(2, '\0'));

  // A size beyond the largest file fails instead of allocating.
  SetAttr huge;
  huge.size = MemFs::kMaxFileSize + 1;
  EXPECT_EQ(fs.setattr(id, huge, std::nullopt, w), FsError::FileTooBig);
  EXPECT_EQ(fs.write(id, ~uint64_t(0) - 1, "xy", w), FsError::FileTooBig);

  // The ctime guard.
  Attr a;
  ASSERT_EQ(fs.getattr(id, a), FsError::Ok);
  timespec old = a.ctime;
  --old.tv_sec;
  EXPECT_EQ(fs.setattr(id, grow, old, w), FsError::NotSync);
  EXPECT_EQ(fs.setattr(id, grow, a.ctime, w), FsError::Ok);
}

}  // namespace
}  // namespace rz::qorb::mount
