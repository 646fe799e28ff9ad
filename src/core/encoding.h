#pragma once
// Base64: URL-safe without padding (JWT segments, PKCE), and standard with
// padding (bytes in JSON documents).
#include <string>
#include <string_view>

#include "core/error.h"

namespace rz::encoding {

std::string base64url(std::string_view data);

// Accepts unpadded URL-safe base64; the error names the first bad byte.
Result<std::string> decode_base64url(std::string_view in);

// Standard alphabet, padded with "=" to a multiple of four characters.
std::string base64(std::string_view data);

// Accepts padded standard base64 only; carriage returns and line feeds are
// skipped. The error names the first bad byte of `in`.
Result<std::string> decode_base64(std::string_view in);

}  // namespace rz::encoding
