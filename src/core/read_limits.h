#pragma once
// How much of a settings file or document the readers take in.
#include <cstddef>

namespace rz {

// The most nodes (keys and values: scalars, sequences, mappings and
// aliases, the top-level mapping included) a settings file or document may
// hold, in every format. Each becomes a YAML node of about a kilobyte, so a
// few megabytes of text could otherwise take gigabytes; a settings file
// needs a few dozen. A larger document is refused as one nested too deep is:
// yaml::parse_mapping counts the parser's events before it builds a node,
// and settings_file::parse counts in every format before it converts.
inline constexpr size_t kMaxReadNodes = 100000;

}  // namespace rz
