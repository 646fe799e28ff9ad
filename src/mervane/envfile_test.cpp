/*
 * Writes each case's content to a file in a temporary directory, then checks either the parsed map
 * or the exact error text from parse_env_file. The cases cover skipping, trimming, quote removal,
 * repeated keys, a final line without LF, the line-length limit from both sides, and failures to
 * open or read.
 */
#include "mervane/envfile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/scoped.h"

namespace rz::mervane {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(ParseEnvFile, Lines) {
  struct Case {
    const char* name;
    std::string content;
    Vars vars;
  };
  // Worked: "export A" is the whole key, C's unmatched quotes are kept, D's "" becomes empty, the
  // later B=2 replaces "x=y", and "=e" gives an empty key. The longest-line case is 2 + 65533 =
  // 65535 bytes, exactly kMaxEnvLineBytes.
  const Case cases[] = {
      {"comments, blanks, CRLF, quotes, export, repeats",
       "# c\r\n\r\nexport A=1\r\nB=\"x=y\"\r\nC='q\"\r\nD=\"\"\r\nB=2\r\n=e\r\n",
       {{"export A", "1"}, {"B", "2"}, {"C", "'q\""}, {"D", ""}, {"", "e"}}},
      {"only comments and blanks", "# one\n\n   \n\t# two\n", {}},
      {"empty file", "", {}},
      {"key and value trimmed, one quote pair removed",
       "  K  =  \" v \"  \nS='x'\n",
       {{"K", " v "}, {"S", "x"}}},
      {"no unescaping, expansion or inline comments",
       "A=b # c\nB=\"a\\nb\"\nC=$HOME\nD=\"'\"\"\n",
       {{"A", "b # c"}, {"B", "a\\nb"}, {"C", "$HOME"}, {"D", "'\""}}},
      {"a lone quote stays", "Q=\"\nR='\n", {{"Q", "\""}, {"R", "'"}}},
      {"the split is at the first =", "URL=a=b=c\n", {{"URL", "a=b=c"}}},
      {"last line without a line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"unicode spaces are trimmed", "A=v\u00a0\n", {{"A", "v"}}},
      {"a line of the longest length",
       "A=" + std::string(65533, 'v') + "\n",
       {{"A", std::string(65533, 'v')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so no file carries over from an earlier case.
    test::TempDir dir;
    auto vars = parse_env_file(dir.write("f.env", c.content));
    ASSERT_TRUE(vars.ok()) << vars.error().text();
    EXPECT_EQ(*vars, c.vars);
  }
}

TEST(ParseEnvFile, Errors) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"no = on line 3, counting blank and comment lines", "\n# c\n  junk  \nA=1\n",
       "line 3: invalid format (expected KEY=VALUE): junk"},
      {"a line too long, its CR counted", "A=1\nB=" + std::string(65533, 'v') + "\r\n",
       "reading env file: a line is longer than 65535 bytes"},
      {"70,000 bytes", std::string(70000, 'x'), "reading env file: a line is longer than 65535 bytes"},
      {"the first fault wins", "junk\n" + std::string(70000, 'x') + "\n",
       "line 1: invalid format (expected KEY=VALUE): junk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = parse_env_file(dir.write("f.env", c.content));
    ASSERT_FALSE(vars.ok());
    EXPECT_EQ(vars.error().text(), c.error);
  }
  // A line of exactly the limit, CR included, still parses.
  auto at_limit = parse_env_file(dir.write("g.env", "B=" + std::string(65532, 'v') + "\r\n"));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();

  // The cause is strerror's text for the failed open.
  auto missing = parse_env_file(dir.file("missing.env"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "opening env file: open " + dir.file("missing.env") + ": No such file or directory");
  // Opening a directory read-only succeeds, so the failure shows up as a read error instead.
  auto directory = parse_env_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "reading env file: read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace rz::mervane
