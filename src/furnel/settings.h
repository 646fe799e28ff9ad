#pragma once
// The compute tree's settings: its persistent flags, its own settings store
// and the resolution of one run's Config.
//
// Effective order per key (first that yields a value wins):
//   api_endpoint  --api-endpoint given; FURNEL_API_ENDPOINT; file api_endpoint;
//                 file global.api_endpoint; the built-in gateway
//   token         --token given; FURNEL_TOKEN; TAVRI_TOKEN; file token;
//                 --api-key (only when everything before is empty);
//                 file global.token; ""
//   org_id        --org given; FURNEL_ORG_ID; file org_id; global.org_id; ""
//   org_name      --org-name given; FURNEL_ORG_NAME; file org_name;
//                 global.org_name; ""
//   output        --output given; FURNEL_OUTPUT; file output; "table"
//   debug         --debug given; FURNEL_DEBUG; file debug; false
// An empty text in the file counts as set (and hides the global twin); a
// YAML null does not. The time-out comes from --timeout alone.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/setting_flags.h"
#include "core/error.h"
#include "core/settings_store.h"
#include "core/settings_table.h"
#include "core/value.h"

namespace rz::furnel {

// The resolved configuration of one command run.
struct Config {
  std::string api_endpoint;
  std::string token;
  std::string org_id;
  std::string org_name;
  std::string output;  // as resolved; commands print in the --output flag's format
  bool debug = false;
  std::chrono::nanoseconds timeout{};

  // The endpoint first, then the token.
  Status validate() const;
};

inline constexpr std::chrono::minutes kDefaultTimeout{5};

// The configuration directories, in search order, without duplicates:
// $TAVRI_CONFIG_DIR, $FURNEL_CONFIG_DIR (each when non-empty), then, when the
// home directory is known, ~/.config/ruridez-evu and ~/.furnel.
std::vector<std::string> config_paths();
// Where `config set` and `config init` write: the first entry of
// config_paths() that exists (any kind of file), else ~/.furnel, else the
// relative ".furnel".
std::string config_dir();
// config_dir() created with its parents, mode 0700; the error reads
// "failed to create config directory: <cause>".
Result<std::string> ensure_config_dir();

// The built-in gateway endpoint.
std::string default_endpoint();

// The compute tree's settings, one line each. Order: the stored settings as
// `config view` and `config set` list them, then the flags that are no
// stored setting.
const SettingsTable& settings_table();

class Settings {
 public:
  Settings();

  // Declares the tree's persistent flags on `root` and binds them to the
  // store. Call once, when the tree is built.
  void add_flags(cli::Command& root);

  // The settings initialiser the command library runs before every runnable
  // command of the program: forgets the previous run and sets the file or
  // search path and the environment bindings. Reads no file.
  void initialize();

  // The pre-run step's part: reads the file (failures are ignored) and
  // applies --api-key when the token is otherwise empty.
  void load();

  // A fresh Config from the current command line, environment and file.
  Config get_config() const;

  // A stored setting by the tree's layering: given flag, store, "global."
  // twin (when the table gives it one), the computed default.
  std::string get_string(std::string_view key) const;
  // A boolean setting by the same layering.
  bool get_bool(std::string_view key) const;

  // Every stored setting as resolved for this run, secrets masked, booleans
  // as booleans: what `config view` shows.
  Value view() const;

  // The --output flag's value as given (default "table").
  std::string output_flag() const;

  // `config set`: checks that `key` is settable (a usage error naming the
  // valid keys otherwise), then writes `value` as text under `key` into
  // config.yaml of the configuration directory (created 0700), together
  // with the settings whose flags were given on this command line and the
  // defaults the file lacks. The document written is the one read at the
  // start of the run, unless that was another file (--config) and this one
  // exists: then this one's own content is kept, so a login stored here is
  // not replaced by an unrelated file. Keys already present keep their
  // spelling whatever their case. A failed write is reported here (its
  // error line) and comes back marked reported.
  Status save_to_config(const std::string& key, const std::string& value);

  SettingsStore& store() { return store_; }
  const SettingsStore& store() const { return store_; }

  // The stored settings whose flags were given on this command line.
  std::vector<std::pair<const SettingSpec*, const cli::Flag*>> given_flags() const;

 private:
  SettingsStore store_;
  cli::SettingFlags flags_;
};

}  // namespace rz::furnel
