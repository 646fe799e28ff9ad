// The same bytes read as each settings-file format (YAML, JSON, TOML,
// dotenv): no crash and no undefined behaviour (the sanitized builds check
// the TOML library's own assertions too), and time linear in the input
// (libFuzzer's time limit reports an input that is not). A document read is
// a mapping; one built from JSON, TOML or dotenv nests no deeper than the
// YAML reader takes; and what the writer makes of any of them reads back.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "core/settings_file.h"
#include "core/yaml_util.h"

namespace {

// Levels of mappings and sequences, the top level counted as one. Only for
// built documents: a YAML text's aliases can make cycles.
int depth_of(const YAML::Node& root) {
  int deepest = 0;
  std::vector<std::pair<YAML::Node, int>> todo{{root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node.IsMap() && !node.IsSequence()) continue;
    deepest = std::max(deepest, depth);
    for (auto it = node.begin(); it != node.end(); ++it) {
      todo.emplace_back(node.IsMap() ? it->second : *it, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rz::settings_file::Format;
  using rz::settings_file::State;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (Format format : {Format::Yaml, Format::Json, Format::Toml, Format::Dotenv}) {
    rz::settings_file::Parsed p = rz::settings_file::parse(input, format);
    FUZZ_CHECK(p.root.IsMap());
    if (p.state != State::Ok) {
      FUZZ_CHECK(p.root.size() == 0);
      continue;
    }
    if (format != Format::Yaml) FUZZ_CHECK(depth_of(p.root) <= rz::yaml::kMaxReadNesting);
    FUZZ_CHECK(rz::yaml::parse_mapping(rz::yaml::emit(p.root)).state == rz::yaml::ParseState::Ok);
  }
  return 0;
}
