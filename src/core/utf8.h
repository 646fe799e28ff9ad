#pragma once
// UTF-8 decoding and encoding shared by the renderers, the display-width
// measure and the text cleaners.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rz::utf8 {

// Decodes the sequence at s[i] into `cp` and returns its length, or 0 when
// the bytes there are not valid UTF-8 (truncated, overlong, a surrogate, or
// past U+10FFFF).
size_t decode(std::string_view s, size_t i, uint32_t& cp);

// Appends the encoding of code point `cp` (at most U+10FFFF).
void append(std::string& out, uint32_t cp);

}  // namespace rz::utf8
