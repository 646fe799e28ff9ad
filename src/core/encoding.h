#pragma once
// URL-safe base64 without padding (JWT segments, PKCE).
#include <string>
#include <string_view>

#include "core/error.h"

namespace rz::encoding {

std::string base64url(std::string_view data);

// Accepts unpadded URL-safe base64; the error names the first bad byte.
Result<std::string> decode_base64url(std::string_view in);

}  // namespace rz::encoding
