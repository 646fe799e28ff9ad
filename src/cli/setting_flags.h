#pragma once
// A tree's settings table turned into persistent flags and store bindings.
#include <vector>

#include "cli/command.h"
#include "core/settings_store.h"
#include "core/settings_table.h"

namespace rz::cli {

// Declares one persistent flag per entry of `table` on `root` (in table
// order, hidden ones hidden) and binds every stored setting to `store`: its
// flag, its environment variables and its default. Returns the flags in
// table order (null for an entry without a flag). Call once per tree.
std::vector<Flag*> declare_settings(Command& root, const SettingsTable& table, SettingsStore& store);

}  // namespace rz::cli
