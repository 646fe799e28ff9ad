#pragma once
// A tree's settings table turned into persistent flags and store bindings.
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/settings_store.h"
#include "core/settings_table.h"

namespace rz::cli {

// The flags declare_settings made, found by setting key.
class SettingFlags {
 public:
  SettingFlags() = default;

  // The flag of `key`; null for a key the table lacks or a setting without
  // a flag.
  const Flag* flag(std::string_view key) const;
  // The flag of `key` when it was given on this command line, else null.
  const Flag* given(std::string_view key) const;

 private:
  friend SettingFlags declare_settings(Command&, const SettingsTable&, SettingsStore&);

  const SettingsTable* table_ = nullptr;
  std::vector<const Flag*> flags_;  // by table index, null without a flag
};

// Declares one persistent flag per entry of `table` on `root` (in table
// order, hidden ones hidden) and binds every stored setting to `store`: its
// flag, its environment variables and its default. Call once per tree; the
// table must outlive the result.
SettingFlags declare_settings(Command& root, const SettingsTable& table, SettingsStore& store);

}  // namespace rz::cli
