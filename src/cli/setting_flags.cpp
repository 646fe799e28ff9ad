/*
 * Turns a settings table into persistent flags on a tree's root and, for stored settings, into
 * store bindings. The flags it makes are kept in a vector parallel to the table, so SettingFlags
 * can find a setting's flag by its key. declare_settings fills that vector once, and flag and
 * given then search it by table index.
 */
#include "cli/setting_flags.h"

#include <string>

namespace rz::cli {

const Flag* SettingFlags::flag(std::string_view key) const {
  // A default-constructed SettingFlags has no table and finds nothing.
  if (table_ == nullptr) return nullptr;
  for (size_t i = 0; i < flags_.size(); ++i) {
    // flags_[i] belongs to table_->settings[i]; the search is linear and the first matching key
    // wins.
    if (table_->settings[i].key == key) return flags_[i];
  }
  return nullptr;
}

const Flag* SettingFlags::given(std::string_view key) const {
  const Flag* f = flag(key);
  return f != nullptr && f->changed() ? f : nullptr;
}

SettingFlags declare_settings(Command& root, const SettingsTable& table, SettingsStore& store) {
  SettingFlags made;
  made.table_ = &table;
  std::vector<const Flag*>& flags = made.flags_;
  flags.reserve(table.settings.size());
  FlagSet& set = root.persistent_flags();
  for (const SettingSpec& s : table.settings) {
    Flag* flag = nullptr;
    if (!s.flag.empty()) {
      const std::string name(s.flag), usage(s.usage);
      if (s.kind == SettingKind::Bool) {
        flag = &set.add_bool(name, s.shorthand, s.default_text == "true", usage);
      } else if (s.kind == SettingKind::Duration && s.duration_flag) {
        // A default that does not parse as a duration gives a zero duration.
        auto def = parse_duration(s.default_text);
        flag = &set.add_duration(name, s.shorthand, def ? *def : std::chrono::nanoseconds{}, usage);
      } else {
        flag = &set.add_string(name, s.shorthand, std::string(s.default_text), usage);
      }
      if (s.hidden) flag->hide();
    }
    // Pushed even when null, so index i stays aligned with the table.
    flags.push_back(flag);
    // Settings outside the Stored scope get a flag only, with no store bindings.
    if (s.scope != SettingScope::Stored) continue;

    if (flag != nullptr) store.bind_flag(s.key, static_cast<const Flag*>(flag));
    std::vector<std::string> env;
    for (auto e : s.env) {
      if (!e.empty()) env.emplace_back(e);
    }
    if (!env.empty()) store.bind_env(s.key, std::move(env));
    if (s.kind == SettingKind::Bool) {
      store.set_default(s.key, s.default_text == "true");
    } else if (!s.default_text.empty()) {
      store.set_default(s.key, std::string(s.default_text));
    }
  }
  return made;
}

}  // namespace rz::cli
