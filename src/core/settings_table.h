#pragma once
// A tree's settings declared once, as data. Each tree keeps one constexpr
// table; its flags, environment bindings, defaults, lookups, `config view`,
// `config set` and the tests' clean environment all walk it. The store
// (core/settings_store.h) stays policy-free: the table is the tree's policy.
//
// A tree's settings go through the same steps in every tree; a tree that
// does otherwise says so, and why, in its settings.h:
//   1. built: once, when the tree is made, cli::declare_settings declares
//      the table's flags on the root and binds them, the environment
//      variables and the defaults to the tree's store;
//   2. initialised: before every runnable command of the program (the
//      command library's initialisers: after help, before the argument
//      check), whichever tree it belongs to. The store forgets the last
//      run and is told where the file is (--config, else the tree's
//      search). No file is read here: the command may be another tree's;
//   3. read: in the tree's pre-run, for its own commands below the root,
//      the file is read once; a file that is missing, unreadable or does
//      not parse leaves the store without a file layer, silently;
//   4. looked up: the command's handler resolves its settings by the
//      tree's layering, stated at the top of its settings.h.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

enum class SettingKind {
  Text,
  Bool,
  Duration,  // a text flag ("30s", "1m") parsed when read
};

// Where a setting's value may come from.
enum class SettingScope {
  Stored,    // flag, environment, file, default: a setting of the store
  FlagOnly,  // the command line alone (no environment, no file)
};

struct SettingSpec {
  std::string_view key;  // the store's and the file's key
  std::string_view flag;
  char shorthand = 0;
  std::string_view usage;
  // Environment variables in lookup order (unused slots empty).
  std::array<std::string_view, 3> env{};
  // The flag's default and, for a stored setting, the store's; "" is none.
  std::string_view default_text;
  // A default computed at run time (an environment-dependent address);
  // used after every other source, the global twin included.
  std::string (*computed_default)() = nullptr;
  SettingKind kind = SettingKind::Text;
  SettingScope scope = SettingScope::Stored;
  bool secret = false;       // shown masked
  bool settable = false;     // `config set` accepts it
  bool global_twin = false;  // "global.<key>" of the shared document is its fallback
  bool hidden = false;       // a flag kept for old scripts, left out of help
  // A Duration setting declared as a duration flag (checked when parsed,
  // help shows "duration") rather than a text flag read later.
  bool duration_flag = false;
};

struct SettingsTable {
  std::span<const SettingSpec> settings;
  // Variables the tree reads besides its settings' own (configuration
  // directories, the platform address), for a test's clean environment.
  std::span<const std::string_view> other_variables;

  // The entry for `key`, or null.
  const SettingSpec* find(std::string_view key) const {
    for (const auto& s : settings) {
      if (s.key == key) return &s;
    }
    return nullptr;
  }

  // Every variable the tree reads, settings' first, in table order.
  std::vector<std::string> variables() const {
    std::vector<std::string> names;
    for (const auto& s : settings) {
      for (auto e : s.env) {
        if (!e.empty()) names.emplace_back(e);
      }
    }
    for (auto v : other_variables) names.emplace_back(v);
    return names;
  }

  // The settable keys joined by ", " in table order.
  std::string settable_keys() const {
    std::string out;
    for (const auto& s : settings) {
      if (!s.settable) continue;
      if (!out.empty()) out += ", ";
      out += s.key;
    }
    return out;
  }
};

}  // namespace rz
