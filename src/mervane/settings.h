#pragma once
// The workflow tree's settings: the record a command runs with (Config),
// where its file is, how the file is read (load_config) and written
// (save_config, save_config_key), and the tree's own settings store with the
// per-run overrides of flags, environment and the store's file.
//
// Effective order per key, first usable value wins (a usable value is a
// non-empty text, an "on" debug, a time-out above zero):
//   1. the store: the flag given on the command line (an empty value given
//      hides 2 and 3), then the environment variables of the table in
//      order, then the top-level key of the store's file (--config, else
//      config_path());
//   2. the loaded file config_path(): section "mervane", then section
//      "global", then the top-level key;
//   3. the built-in default (endpoint, "table", off, 30 s).
// Debug can be switched on by the store but never off; the --timeout
// flag's default does not count as given.
//
// Unlike the other trees, the pre-run reads the file twice, and for offline
// commands too: the store's layer (load()), then the loaded file by this
// tree's own stricter rules (load_config(), whose failure is the command's).
// The two may be different files (--config names the store's only), and
// `doctor`, an offline command, shows what a command would run with.
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/setting_flags.h"
#include "core/error.h"
#include "core/settings_store.h"
#include "core/settings_table.h"

namespace rz::mervane {

inline constexpr std::chrono::seconds kDefaultTimeout{30};

// The settings one command runs with.
struct Config {
  std::string api_endpoint;
  std::string token;
  std::string org_id;
  std::string org_name;
  std::string output;
  bool debug = false;
  std::chrono::nanoseconds timeout{};  // negative: every call fails at once
  // The table's text settings that no member above holds, by key.
  std::map<std::string, std::string, std::less<>> more;
};

// The built-in endpoint, output "table", time-out 30 s, the rest empty.
Config default_config();
std::string default_endpoint();

// Before a client is made: the endpoint must be set, and a token is needed
// when the endpoint is on port 443.
Status validate(const Config& config);

// The candidate settings files in search order: $MERVANE_CONFIG_DIR/
// config.yaml, $TAVRI_CONFIG_DIR/config.yaml, $TAVRI_CONFIG_DIR/mervane/
// config.yaml (each when the variable is non-empty), the unified document
// (when HOME is known), ~/.mervane/config.yaml (".mervane/config.yaml"
// without a HOME).
std::vector<std::string> config_path_candidates();
// Where a first file is made: the first directory variable's config.yaml,
// else the unified document, else the legacy file (never the
// $TAVRI_CONFIG_DIR/mervane candidate).
std::string default_config_path();
// The first candidate with any entry on disk (a directory counts), else
// default_config_path(). The file load_config reads and the saves write.
std::string config_path();

// A YAML value read as a switch: a boolean, or a text that is, trimmed and
// lower-cased, 1/y/yes/on/true or 0/n/no/off/false. nullopt otherwise.
std::optional<bool> as_bool(const YAML::Node& value);
// A YAML text that is a duration with units ("30s", "1m30s", "-1s") or "0";
// nullopt for anything else (bare numbers included).
std::optional<std::chrono::nanoseconds> as_duration(const YAML::Node& value);

// Reads config_path() into a Config: defaults, then the document's top
// level, section "global", section "mervane" (usable values only), then an
// empty endpoint or output and a zero time-out fall back to the defaults.
// A missing file gives the defaults. Errors: "reading config: …" (the file
// cannot be read, or is not a regular file) and "parsing config: …" (not
// YAML, or a top level that is not a mapping).
Result<Config> load_config();

// Setting `key` of `config` as text (a switch "true" or "false", a duration
// as "1m30s"), unmasked; "" for a key that is no stored setting.
std::string setting_text(const Config& config, std::string_view key);

// Writes every setting of `config` into config_path(): in the scoped layout
// (the document has "global" or "mervane", or the path is the unified
// document or $TAVRI_CONFIG_DIR/config.yaml) only section "mervane" changes;
// otherwise the file becomes the record alone (texts that are not empty, the
// debug switch when on, no time-out). Errors: "creating config
// dir: …", "reading config: …", "parsing config: …" (an existing file that
// does not parse is never written), "writing config: …".
Status save_config(const Config& config);
// Writes one key (one of the table's settable keys, lower case) the same
// way, leaving everything else as read: a text is written as a YAML string,
// an empty text or a debug that is off removes the key; debug is on for
// exactly "true" or "1". Same errors as save_config.
Status save_config_key(std::string_view key, const std::string& value);

// The tree's settings, one line each, in the order `config view` lists them.
// Loading, the overrides, `config view` and both saves walk it: a setting
// is one line there, plus a member of Config when a command reads it by
// name (a text setting without one lives in Config::more).
const SettingsTable& settings_table();

// The flags and the store of one built tree.
class Settings {
 public:
  Settings();

  // Declares the persistent flags on `root` and binds them to the store.
  // Once, when the tree is built.
  void add_flags(cli::Command& root);

  // Run before every command of the program: forgets the last run and names
  // the store's file (--config, else config_path()).
  void initialize();

  // The pre-run's first step: reads the store's file; one that is missing,
  // of another kind or does not parse leaves the store without a file
  // layer, silently.
  void load();

  // The store's values that beat a loaded file (see the top of this file).
  void apply_overrides(Config& config) const;

  const SettingsStore& store() const { return store_; }

 private:
  SettingsStore store_;
  cli::SettingFlags flags_;
};

}  // namespace rz::mervane
