#pragma once
// A tree's settings declared once, as data. Each tree keeps one constexpr
// table; its flags, environment bindings, defaults, lookups, `config view`,
// `config set` and the tests' clean environment all walk it. The store
// (core/settings_store.h) stays policy-free: the table is the tree's policy.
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
