#pragma once
// Text helpers every tree shares: ASCII case, display width, UTF-8 repair,
// terminal-safe server text and token masking.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::text {

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Equal when ASCII letters are folded to lower case.
bool iequals(std::string_view a, std::string_view b);
// `s` without leading and trailing white space
// (ASCII and Unicode's, such as U+00A0 and U+3000).
std::string_view trim_space(std::string_view s);
// `s` without leading and trailing ASCII white space (blank, \t, \n, \v,
// \f, \r): for words typed on a command line.
std::string_view trim_ascii_space(std::string_view s);

// A boolean as flags and settings values spell it: "1", "t", "T", "TRUE",
// "true", "True" and the same forms of false; nullopt for anything else.
std::optional<bool> bool_word(std::string_view s);

// The value of a hexadecimal digit, either case; -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with each "%XX" (two hex digits) as the byte it names; a '%' not
// followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view s);

// A token as shown to people: "" stays "", 1 to 8 bytes give `short_form`,
// longer ones their first 4 bytes, "..." and their last 4 bytes.
std::string mask_token(std::string_view token, std::string_view short_form = "***");

// Columns `s` takes on a terminal: escape sequences count nothing, East
// Asian wide characters two, combining marks zero, anything else one.
size_t display_width(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Appends the backslash escape of the control character `cp` (one
// is_control_char names): \a \b \t \n \v \f \r by name, the others as
// \xNN below 0x80 and \uNNNN above (\u009b, \u202e, \u200b).
void append_control_escape(std::string& out, uint32_t cp);

// The bidi embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069): invisible, they reorder the text around them on a terminal.
bool is_bidi_control(uint32_t cp);

// The characters that act on a terminal or hide in text: C0 (newline and
// tab too), DEL, C1, the bidi controls, and the invisible zero width space
// (U+200B), line and paragraph separators (U+2028, U+2029) and byte order
// mark (U+FEFF), which would make two different keys look alike.
bool is_control_char(uint32_t cp);

// What terminal_safe does with a control character (is_control_char).
enum class Controls {
  Escape,  // every one but newline and tab written as an escape
           // (append_control_escape): \a \b \f \r \v, \x1b, \x7f, \u009b,
           // \u202e, \u200b
  Cell,    // as Escape, newline and tab too: a table's cell stays on its row
  Drop,    // every one left out, newline and tab too (one-line texts)
};

// Text from a peer made fit to print on a terminal: it cannot retitle,
// clear or move the cursor, start an escape sequence or reorder what
// follows, and invalid UTF-8 shows as U+FFFD. Ordinary text, line breaks
// and tabs (with Escape) pass unchanged.
std::string terminal_safe(std::string_view s, Controls controls = Controls::Escape);
// Every cell of a table's rows terminal_safe (Cell), for renderers that
// measure cells as they will show.
std::vector<std::vector<std::string>> terminal_safe_rows(const std::vector<std::vector<std::string>>& rows);

}  // namespace rz::text
