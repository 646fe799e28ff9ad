#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace rz::text {
namespace {

// What a hostile or broken peer may send: a window title (OSC ... BEL), a
// screen clear, a carriage return over the line, an 8-bit CSI, and bytes
// that are no UTF-8.
TEST(TerminalSafe, EscapesControlsAndRepairsUtf8) {
  struct Case {
    const char* name;
    std::string in, escaped, dropped;
  };
  const Case cases[] = {
      {"plain text passes", "not found: bucket 'b1'", "not found: bucket 'b1'", "not found: bucket 'b1'"},
      {"UTF-8 passes", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"line breaks and tabs kept (dropped on one line)", "a\tb\nc", "a\tb\nc", "abc"},
      {"title and clear", "\x1b]0;pwned\x07\x1b[2Jok", "\\x1b]0;pwned\\a\\x1b[2Jok", "]0;pwned[2Jok"},
      {"Go's short escapes", "\a\b\f\r\v", "\\a\\b\\f\\r\\v", ""},
      {"other C0 and DEL", std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f", ""},
      {"C1 controls",
       "\xc2\x80\xc2\x9b"
       "1m\xc2\x9f",
       "\\u0080\\u009b1m\\u009f", "1m"},
      {"U+00A0 is no control", "a\xc2\xa0z", "a\xc2\xa0z", "a\xc2\xa0z"},
      // "gnp.exe" that a terminal would show reversed, and an isolate.
      {"bidi overrides and isolates", "\xe2\x80\xaegnp.exe \xe2\x81\xa6x\xe2\x81\xa9",
       "\\u202egnp.exe \\u2066x\\u2069", "gnp.exe x"},
      {"bidi range ends", "\xe2\x80\xaa\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5",
       "\\u202a\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5"},
      // Invisible: "k\u200b" would pass for the key "k".
      {"zero width space, separators, byte order mark",
       "k\xe2\x80\x8b a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xef\xbb\xbf",
       "k\\u200b a\\u2028b\\u2029c\\ufeff", "k abc"},
      // A joiner binds an emoji sequence: it shows as one picture.
      {"zero width joiner passes", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
      {"invalid UTF-8",
       "a\xff"
       "b\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"overlong ESC is no ESC", "\xc0\x9b[2J", "\xef\xbf\xbd\xef\xbf\xbd[2J", "\xef\xbf\xbd\xef\xbf\xbd[2J"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.escaped);
    EXPECT_EQ(terminal_safe(c.in, Controls::Drop), c.dropped);
  }
}

// A table's cell stays on its row: a key "k\r\nFAKE  999" must not forge a
// row of its own.
TEST(TerminalSafe, CellsKeepTheirRow) {
  EXPECT_EQ(terminal_safe("k\r\nFAKE\t999 \xe2\x80\xae.", Controls::Cell), "k\\r\\nFAKE\\t999 \\u202e.");
  EXPECT_EQ(terminal_safe_rows({{"a\nb", "c"}, {"\td"}}),
            (std::vector<std::vector<std::string>>{{"a\\nb", "c"}, {"\\td"}}));
}

TEST(PercentDecoded, NamedBytesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"}, {"%C3%bc%0A", "\xc3\xbc\n"}, {"100%", "100%"},
      {"%4", "%4"},     {"%zz%%41", "%zz%A"},        {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decoded(in), want) << in;
}

}  // namespace
}  // namespace rz::text
