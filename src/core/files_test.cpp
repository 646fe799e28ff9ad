/*
 * Tests read_path_or_stdin: "-" and "" each read the given stream to its end unchanged, a real
 * path reads the file instead, and a missing file fails with the open error text.
 */
#include "core/files.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/scoped.h"

namespace rz {
namespace {

TEST(ReadPathOrStdin, FileOrStandardInputAsTheyAre) {
  test::TempDir dir;
  for (const char* path : {"-", ""}) {
    SCOPED_TRACE(path);
    // The text after the JSON shows the input comes back whole and unparsed.
    std::istringstream in("{\"a\":1}\nnot checked");
    auto from_stdin = files::read_path_or_stdin(path, in);
    ASSERT_TRUE(from_stdin.ok());
    EXPECT_EQ(*from_stdin, "{\"a\":1}\nnot checked");
  }

  std::istringstream unused("stdin");
  EXPECT_EQ(*files::read_path_or_stdin(dir.write("p.json", "[1]"), unused), "[1]");
  auto missing = files::read_path_or_stdin(dir.path() + "/none.json", unused);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/none.json: no such file or directory");
}

}  // namespace
}  // namespace rz
