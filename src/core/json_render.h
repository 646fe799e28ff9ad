#pragma once
// Re-rendering of one JSON document for people: two-space indentation, object
// members sorted by the bytes of their keys, plain decimal numbers, HTML-safe
// string escapes, optional colours.
//
// Numbers: an integer literal (no fraction, no exponent) keeps its exact
// digits, so ids above 2^53 survive; any other number is written as the
// shortest decimal that reads back as the same double, never in exponent
// form (1e21 -> 1000000000000000000000, 1e-7 -> 0.0000001). A number whose
// magnitude does not fit a double (1e400) makes the document invalid.
//
// Strings and keys: decoded (escapes, surrogate pairs; invalid UTF-8 and lone
// surrogates become U+FFFD), then written with the standard escapes plus
// \u003c \u003e \u0026 for < > & and \u2028 \u2029. An object that names a
// key twice keeps the last value.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rz::json {

// Rewrites the text of a string or key as it is written: `buffer` ends with
// the string's escaped bytes, which start at `from` (the quotes are not
// included). The filter may replace buffer[from, end) with other text; it
// must leave buffer[0, from) alone.
using StringFilter = std::function<void(std::string& buffer, size_t from)>;

// Receives a rendering piece by piece, in order.
using PieceWriter = std::function<void(std::string_view piece)>;

struct RenderOptions {
  // Colours: the key with its ": " in 94, strings 36, numbers 33, true and
  // false 35, null 30, each followed by ESC "[0m". Punctuation, indentation
  // and newlines are never coloured.
  bool colors = false;
  // Applied to every string and key (null: none).
  StringFilter strings;
};

// Parses `text` as exactly one JSON value (JSON white space allowed around
// it) and returns it re-rendered followed by one newline; nullopt when `text`
// is not exactly one valid JSON value (empty or white space only included),
// or nests deeper than 10000 levels. Memory: the input plus 12 bytes per
// value plus the output. Thread-safe (no shared state).
std::optional<std::string> rerender(std::string_view text, const RenderOptions& options = {});

// As rerender, but hands the rendering to `write` in pieces of about
// `piece_size` bytes instead of building it whole. Each piece ends with a
// newline, after a whole value, so one holding a long string is longer: memory is the input plus
// 12 bytes per value plus one piece. Returns false, having written nothing,
// when `text` is not one JSON value. Should `write` or the filter throw, the
// exception passes to the caller and the pieces already written stay written.
bool rerender_to(std::string_view text, const RenderOptions& options, const PieceWriter& write,
                 size_t piece_size = size_t{1} << 20);

// Appends `bytes` as a JSON string literal (quotes included) with the escapes
// described above. Invalid UTF-8 becomes U+FFFD.
void append_quoted(std::string& out, std::string_view bytes);

}  // namespace rz::json
