#pragma once
// The checks a TOML text passes before the TOML library reads it.
//
// The library (toml++ 3.3) reaches undefined behaviour on some texts: where
// it assumes what starts a table name, an array element or the time of a
// date-time, or what follows a date, and where it tests a non-ASCII
// character for white space (outside strings, after a backslash in a
// string, and first after a line-ending backslash of a multi-line string,
// which is valid TOML). It also frees nested tables recursively, so a long
// dotted key exhausts the stack. The screen follows the text as the
// library's tokenizer does, and refuses or rewrites such text first. Any
// text it lets through is parsed exactly as before.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz::toml_screen {

struct Screened {
  // "line N: why" when the text must not be parsed; empty otherwise.
  std::string error;
  // The text to parse instead of the input, when the input needed a
  // rewrite that keeps its meaning (a character written as its \u escape).
  std::optional<std::string> text;
};

// Refuses a NUL byte, invalid UTF-8, a character TOML never allows outside
// strings and comments, a non-ASCII character after a backslash, a table
// header that does not start with a name, a '}' where an array element
// starts, a date whose 'T' no time follows, a value followed by a space and
// a lone digit, and tables or values nested deeper than `max_nesting` (the
// top-level table counted as one) as the text spells them: the level an
// array of tables adds above a later header's table is not counted, so the
// reader of the parsed document still checks the depth. Also refuses a text
// of more than `max_nodes` keys, tables and values (the top-level table
// included), counted as the text spells them: a table named again counts
// again. Linear in the text; never throws.
Screened screen(std::string_view text, int max_nesting, size_t max_nodes = SIZE_MAX);

}  // namespace rz::toml_screen
