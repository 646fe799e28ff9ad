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

}  // namespace
}  // namespace rz::text
