/*
 * Reads command-line inputs: a whole file, or a JSON option that may name a file with a leading
 * '@'. parse_input_json only validates the JSON, discarding the parsed value, so callers get the
 * exact text back. Parse errors lose the library's bracketed tag.
 */
#include "mervane/input.h"

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace rz::mervane {

Result<std::string> read_file_content(const std::string& path) {
  auto data = files::read_file(path);
  if (!data) return Error::wrap("reading file " + path + ": ", data.error());
  return *data;
}

Result<std::string> parse_input_json(const std::string& value) {
  // An absent option is not parsed, whereas an empty file fails as invalid JSON.
  if (value.empty()) return std::string();
  std::string text = value;
  if (value.front() == '@') {
    const std::string path = value.substr(1);
    auto data = files::read_file(path);
    if (!data) return Error::wrap("reading input file " + path + ": ", data.error());
    text = std::move(*data);
  }
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    // The library's message without its "[json.exception.…] " tag.
    std::string reason = e.what();
    // Strips only when the message starts with the tag and contains "] "; otherwise the whole
    // message is kept.
    if (auto tag_end = reason.find("] ");
        reason.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
      reason = reason.substr(tag_end + 2);
    }
    return Error("invalid JSON input: " + reason);
  }
  return text;
}

}  // namespace rz::mervane
