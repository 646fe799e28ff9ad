/*
 * Runs parse_input_json over a table of inputs, using files written to a temporary directory. It
 * compares the whole result on success but only the error's start on failure. It then checks
 * read_file_content's error for a missing file.
 */
#include "mervane/input.h"

#include <gtest/gtest.h>

#include "tests/support/scoped.h"

namespace rz::mervane {
namespace {

TEST(Input, ParseInputJson) {
  test::TempDir dir;
  const std::string empty = dir.write("empty.json", "");
  const std::string doc = dir.write("doc.json", "{\"a\": 1}\n");
  struct Case {
    std::string value;
    std::string result;  // when it succeeds
    std::string error;   // the error's start otherwise
  };
  // A lone "@" reads the empty path, so nothing appears between "file" and ": "; two JSON values
  // in one input fail.
  const Case cases[] = {
      {"", "", ""},
      {"  [1, 2]  ", "  [1, 2]  ", ""},
      {"\"text\"", "\"text\"", ""},
      {"@" + doc, "{\"a\": 1}\n", ""},
      {"@" + empty, "", "invalid JSON input: "},
      {"{\"a\": 1} {}", "", "invalid JSON input: "},
      {"{bad", "", "invalid JSON input: "},
      {"@", "", "reading input file : "},
      {"@" + dir.file("missing"), "", "reading input file " + dir.file("missing") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parse_input_json(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind at position 0 tests for a prefix, because the cause after the path comes from the
      // file system.
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    }
  }
  auto missing = read_file_content(dir.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("reading file " + dir.file("nope") + ": ", 0), 0u);
}

}  // namespace
}  // namespace rz::mervane
