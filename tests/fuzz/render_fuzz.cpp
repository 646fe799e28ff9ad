// The output layers against nlohmann-json as an oracle: a capture is
// re-rendered exactly when it is one JSON document, the result reads back
// and renders to itself, and the table layer only ever adds its colour
// sequences.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "core/output_form.h"
#include "core/utf8.h"
#include "shell/interceptors.h"

namespace {

// Nesting depth of brackets, strings ignored.
size_t depth_of(const std::string& s) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Invalid UTF-8 becomes U+FFFD. The JSON layer reads such text (as the
// platform's JSON readers do) where nlohmann-json refuses it; with the bytes
// replaced, both must agree.
std::string valid_utf8(const std::string& s) {
  std::string out;
  uint32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = rz::utf8::decode(s, i, cp);
    if (n == 0) {
      rz::utf8::append(out, 0xFFFD);
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool has_surrogate_escape(const std::string& s) {
  for (size_t at = 0; (at = s.find("\\u", at)) != std::string::npos; at += 2) {
    if (at + 2 < s.size() && (s[at + 2] == 'd' || s[at + 2] == 'D')) return true;
  }
  return false;
}

std::string without(std::string s, const std::string& seq) {
  for (size_t at; (at = s.find(seq)) != std::string::npos;) s.erase(at, seq.size());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool tz_set = (setenv("TZ", "UTC0", 1) == 0);
  (void)tz_set;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Indentation makes the rendering of n levels O(n^2) bytes by design;
  // deep inputs would only measure that.
  if (depth_of(input) > 200) return 0;

  bool rendered = false;
  std::string out = rz::shell::render_json_capture(std::string(input), /*colors=*/false, &rendered);
  // nlohmann-json also takes a NUL byte for the end of its input; JSON
  // allows none anywhere.
  const bool is_json =
      !input.empty() && input.find('\0') == std::string::npos && nlohmann::json::accept(valid_utf8(input));
  // Every document nlohmann-json reads is rendered. The layer reads a little
  // more, as the platform's readers do: surrogate escapes that do not pair
  // (they become U+FFFD).
  FUZZ_CHECK(!is_json || rendered);
  FUZZ_CHECK(is_json || !rendered || has_surrogate_escape(input));
  if (rendered) {
    FUZZ_CHECK(nlohmann::json::accept(out));
    bool again = false;
    FUZZ_CHECK(rz::shell::render_json_capture(std::string(out), false, &again) == out);
    FUZZ_CHECK(again);
    // Coloured output is the same text with colour sequences around values.
    std::string coloured = rz::shell::render_json_capture(std::string(input), /*colors=*/true);
    for (const char* seq : {"\x1b[94m", "\x1b[36m", "\x1b[33m", "\x1b[35m", "\x1b[30m", "\x1b[0m"}) {
      coloured = without(coloured, seq);
    }
    FUZZ_CHECK(coloured == out);
  } else {
    FUZZ_CHECK(out == input);
  }

  const std::string on = "\x1b[96;1m", off = "\x1b[0;22m";
  // The first line stands for a header row a printer noted.
  rz::output_form::reset();
  rz::output_form::note_header_row(std::string_view(input).substr(0, input.find('\n')));
  if (input.find('\x1b') == std::string::npos) {
    FUZZ_CHECK(without(without(rz::shell::colour_header_lines(std::string(input)), on), off) == input);
  } else {
    rz::shell::colour_header_lines(std::string(input));
  }
  return 0;
}
