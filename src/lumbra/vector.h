#pragma once
// Query and row vectors as the user writes them ("0.1, 0.2,0.3") and as
// Milvus takes a query vector (a placeholder group of little-endian float32).
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace rz::lumbra {

// Splits at every ","; each piece, trimmed, is read whole and rounded once
// to float32. An empty piece, NaN, an infinity or a value beyond the float32
// range fails with `parsing "<piece>": <why>`; a value that rounds to a
// subnormal or zero does not.
Result<std::vector<float>> parse_vector(std::string_view text);

// The binary PlaceholderGroup of one FloatVector query tagged "$0".
std::string placeholder_group(const std::vector<float>& vector);

}  // namespace rz::lumbra
