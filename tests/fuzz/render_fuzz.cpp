// The output layers against nlohmann-json as an oracle: a capture is
// re-rendered exactly when it is one JSON document, the result reads back
// and renders to itself, a timestamp rewrite of it stays JSON, and the table
// layer only ever adds its colour sequences.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "shell/interceptors.h"

namespace {

std::string without(std::string s, const std::string& seq) {
  for (size_t at; (at = s.find(seq)) != std::string::npos;) s.erase(at, seq.size());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool tz_set = (setenv("TZ", "UTC0", 1) == 0);
  (void)tz_set;
  const std::string input(reinterpret_cast<const char*>(data), size);

  bool rendered = false;
  std::string out = rz::shell::render_json_capture(std::string(input), /*colors=*/false, &rendered);
  const bool is_json = !input.empty() && nlohmann::json::accept(input);
  FUZZ_CHECK(rendered == is_json);
  if (rendered) {
    FUZZ_CHECK(nlohmann::json::accept(out));
    bool again = false;
    FUZZ_CHECK(rz::shell::render_json_capture(std::string(out), false, &again) == out);
    FUZZ_CHECK(again);
    FUZZ_CHECK(
        nlohmann::json::accept(rz::shell::rewrite_timestamps(std::string(out), /*capture_was_json=*/true)));
    // Coloured output is the same text with colour sequences around values.
    std::string coloured = rz::shell::render_json_capture(std::string(input), /*colors=*/true);
    for (const char* seq : {"\x1b[94m", "\x1b[36m", "\x1b[33m", "\x1b[35m", "\x1b[30m", "\x1b[0m"}) {
      coloured = without(coloured, seq);
    }
    FUZZ_CHECK(coloured == out);
  } else {
    FUZZ_CHECK(out == input);
  }

  rz::shell::rewrite_timestamps(std::string(input), false);
  rz::shell::rewrite_timestamps(std::string(input), true);

  const std::string on = "\x1b[96;1m", off = "\x1b[0;22m";
  if (input.find('\x1b') == std::string::npos) {
    FUZZ_CHECK(without(without(rz::shell::colour_header_lines(std::string(input)), on), off) == input);
  } else {
    rz::shell::colour_header_lines(std::string(input));
  }
  return 0;
}
