#pragma once
// An OS error as the mounts word it: strerror's text with a lower-case
// first letter ("no such file or directory").
#include <cctype>
#include <cstring>
#include <string>

namespace rz::qorb::mount {

inline std::string os_reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace rz::qorb::mount
