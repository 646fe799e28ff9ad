#pragma once
// The text forms of values that flags, settings and error messages share:
// a quoted string, the shortest 32-bit float, and number and boolean words
// read with the error texts users of the platform's tools already know.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rz::cli::value_text {

// `s` in double quotes: quote and backslash escaped, control characters as
// append_control_escape writes them, each invalid UTF-8 byte as \xNN.
std::string quote(std::string_view s);

// The shortest text that reads back as the same 32-bit float: plain
// between 1e-4 and 1e6, else with an exponent of at least two digits
// ("1e+06", "1.5e-05"); NaN, +Inf, -Inf.
std::string format_float32(float v);

// Integers with an optional base prefix (0x 0b 0o 0) and '_' separators,
// booleans (1 t T TRUE true True, 0 f F FALSE false False) and 32-bit
// floats, each failing with the parser's name, the text and the reason
// ("strconv.ParseInt: parsing \"x\": invalid syntax"); `bits` is 32 or 64.
Result<int64_t> parse_int(std::string_view s, int bits = 64);
Result<uint64_t> parse_uint(std::string_view s, int bits = 64);
Result<bool> parse_bool(std::string_view s);
Result<float> parse_float32(std::string_view s);

}  // namespace rz::cli::value_text
