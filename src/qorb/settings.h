#pragma once
// The storage tree's settings: its persistent flags, its own settings store
// and the resolution of the endpoint, token and organisation.
//
// Store lookup per key (first that yields a value wins): the bound flag when
// given on this command line; QORB_<KEY> (upper case, dots kept, as in
// QORB_GLOBAL.TOKEN) when set and not empty; the file ("section.key", keys
// without regard to case); the bound flag's default; "".
// The file is --config when not empty, else the unified document
// $HOME/.config/ruridez-evu/config.yaml, named by initialize(); missing,
// unreadable, malformed or of another format, it gives no values and no
// message. Unlike the other trees, it is read at the run's first lookup
// rather than in the pre-run: the pre-run is the shared banner step, and the
// mount daemon, which outlives the run, takes a changed file by
// initialising again, the next lookup reading it afresh.
//
// Resolution:
//   endpoint  api_endpoint unless empty or the built-in default;
//             qorb.api_endpoint; global.api_endpoint; the built-in default
//   token     token; global.token
//   org       org; global.org_id
// output, org-name, debug and timeout come from their flags alone.
#include <chrono>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/setting_flags.h"
#include "core/settings_store.h"
#include "core/settings_table.h"

namespace rz::qorb {

// The built-in storage API endpoint (host and port, no scheme).
inline constexpr const char* kDefaultEndpoint = "qorb.tavri.cloud:443";
inline constexpr std::chrono::seconds kDefaultTimeout{30};

const SettingsTable& settings_table();

// `text` read as a duration ("1m30s", "500ms", "0"); 30 seconds when it
// does not parse (empty, no unit, unknown unit). May be zero or negative.
std::chrono::nanoseconds parse_timeout(std::string_view text);

class Settings {
 public:
  Settings();

  // Declares the tree's persistent flags on `root` and binds the stored
  // ones. Call once, when the tree is built.
  void add_flags(cli::Command& root);

  // The settings initialiser: forgets the previous run and names the file.
  // Runs after help and group handling, before the argument check, for
  // every command of the program; the file is read on the first lookup of
  // the run, so other trees' commands never pay for it.
  void initialize();

  std::string api_endpoint() const;
  std::string token() const;
  std::string org() const;

  // Flag-only values, as given on this command line (or their defaults).
  std::string output() const;
  bool json() const { return output() == "json"; }
  std::string org_name() const;
  bool debug() const;
  std::chrono::nanoseconds timeout() const;

  // The endpoint, token, organisation and configuration file given as
  // flags on this command line, as "NAME=value" entries for a process of
  // ours that must resolve them the same way (the mount daemon): the
  // QORB_ variables rank just below the flags, and the token stays out of
  // the command line that `ps` shows.
  std::vector<std::string> given_as_environment() const;
  // Takes up what given_as_environment() put in the environment and
  // nothing on this command line overrides (the configuration file).
  void adopt_environment();

  // The store with this run's file read.
  const SettingsStore& store() const;

 private:
  mutable SettingsStore store_;
  mutable bool loaded_ = false;
  std::string adopted_config_;  // from the environment, when no --config
  cli::SettingFlags flags_;
};

}  // namespace rz::qorb
