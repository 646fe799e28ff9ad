#pragma once
// Texts as Go's standard library writes them, so that values and error
// messages read exactly as users of Go CLIs know them.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rz::cli::gotext {

// strconv.Quote: double-quoted, with Go escapes for control characters,
// quotes, backslashes and invalid UTF-8.
std::string quote(std::string_view s);

// strconv.FormatFloat(v, 'g', -1, 32): the shortest text that reads back as
// the same float32.
std::string format_float32(float v);

// strconv.ParseInt(s, 0, bits) / ParseUint(s, 0, bits) / ParseBool /
// ParseFloat(s, 32), with Go's error texts
// ("strconv.ParseInt: parsing \"x\": invalid syntax"); `bits` is 32 or 64.
Result<int64_t> parse_int(std::string_view s, int bits = 64);
Result<uint64_t> parse_uint(std::string_view s, int bits = 64);
Result<bool> parse_bool(std::string_view s);
Result<float> parse_float32(std::string_view s);

}  // namespace rz::cli::gotext
