/*
 * Checks the shared helpers directly: how pad counts display width and escapes text, how
 * status_line quotes values, how parse_access_mode trims and folds case, and how parse_labels
 * splits items and orders overwrites.
 */
#include "qorb/commands/shared.h"

#include <gtest/gtest.h>

namespace rz::qorb {
namespace {

namespace storage = tavri::qorb::storage::v1;

// The wanted value is the escaped cell followed by spaces up to the width. For example, the
// carriage return, newline and tab case escapes to 1+2+2+4+2+1 = 12 columns, so width 13 adds one
// space; the escape-sequence case shows 4+3+4 = 11 columns and gains one space at width 12.
TEST(PadTest, CountsDisplayColumnsAndNeverCuts) {
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  } cases[] = {
      {"ab", 4, "ab  "},
      {"", 2, "  "},
      {"abcdef", 3, "abcdef"},                         // longer: never cut
      {"\xc3\xa9t\xc3\xa9", 4, "\xc3\xa9t\xc3\xa9 "},  // "été": three characters, five bytes
      {"\xe6\x97\xa5", 3, "\xe6\x97\xa5 "},            // a wide character counts two
      {"\xe6\x97\xa5\xe6\x9c\xac", 4, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"k\r\nFAKE\t9", 13, "k\\r\\nFAKE\\t9 "},      // one line: line ends and tabs escaped
      {"\xff\xfe", 3, "\xef\xbf\xbd\xef\xbf\xbd "},  // each invalid byte shows as U+FFFD
      {"\x1b[2J\x7f", 12, "\\x1b[2J\\x7f "},         // controls count as the escapes shown
  };
  for (const Case& c : cases) EXPECT_EQ(pad(c.text, c.width), c.want) << c.text;
}

// Values are escaped as JSON strings, a quote as \" and a backslash as \\, and each key follows
// status in the order given.
TEST(StatusLineTest, EscapesValuesAsJsonStrings) {
  EXPECT_EQ(status_line("deleted", {{"name", "b1"}}), "{\"status\": \"deleted\", \"name\": \"b1\"}\n");
  EXPECT_EQ(status_line("created", {{"bucket", "b"}, {"key", "x\"y\\z"}}),
            "{\"status\": \"created\", \"bucket\": \"b\", \"key\": \"x\\\"y\\\\z\"}\n");
}

// Trimming also removes Unicode spaces such as the no-break space. A space inside the word, empty
// text or any other word fails, with the text quoted as passed.
TEST(ParseAccessModeTest, TrimsAndFoldsCase) {
  struct Case {
    std::string text;
    storage::BucketAccessMode want;
  } cases[] = {
      {"private", storage::BUCKET_ACCESS_MODE_PRIVATE},
      {" Public ", storage::BUCKET_ACCESS_MODE_PUBLIC},
      {"\tCUSTOM\n", storage::BUCKET_ACCESS_MODE_CUSTOM},
      {"\xc2\xa0public\xe3\x80\x80", storage::BUCKET_ACCESS_MODE_PUBLIC},  // Unicode spaces trimmed too
  };
  for (const Case& c : cases) {
    auto got = parse_access_mode(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"readonly", "", "pub lic", "unspecified"}) {
    auto got = parse_access_mode(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().text(),
              std::string("invalid access-mode \"") + bad + "\" (want private | public | custom)");
  }
}

// "=v" gives an empty key and "k=" an empty value, and a=2 replaces a=1. One item without = fails
// the whole call even after good items.
TEST(ParseLabelsTest, SplitsAtFirstEqualsAndLaterKeysWin) {
  auto got = parse_labels({"a=1", "b=x=y", "a=2", "=v", "k="});
  ASSERT_TRUE(got.ok());
  std::map<std::string, std::string> want{{"a", "2"}, {"b", "x=y"}, {"", "v"}, {"k", ""}};
  EXPECT_EQ(*got, want);

  auto bad = parse_labels({"a=1", "nokey"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "--label must be key=value (got \"nokey\")");
}

}  // namespace
}  // namespace rz::qorb
