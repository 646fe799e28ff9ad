#pragma once
// The vector tree's settings: its own store over the unified document, and
// the Config every command loads before it touches the network.
//
// Per key, the first source that yields a value wins: the root's --output
// flag (output only, when given on the command line); the variable named by
// the key in upper case, dot kept (GLOBAL.TOKEN, LUMBRA.HOST, ...; empty is
// unset); the unified document ("lumbra.host" is key host of section
// lumbra); the default. Fallbacks between keys (lumbra.gateway_host, then
// gateway_host, then the built-in gateway) are InitConfig's, not the store's.
//
// Unlike the other trees, there is no initialiser and no pre-run read: the
// handlers that connect call InitConfig just before they connect. The tree
// has no --config flag to name a file from, and a command that stays local
// or fails on its arguments never reads the file.
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/settings_store.h"
#include "core/settings_table.h"

namespace rz::lumbra {

struct Config {
  std::string gateway_host;  // control plane, with or without scheme and port
  std::string host;          // data plane of the selected database
  int port = 0;              // 0: not set
  std::string token;
  std::string db_name;
  std::string org_id;
  std::string org_name;
  std::string output;  // "json" selects the json form; anything else text

  // The data-plane address: "localhost:19530" without a host; host:port
  // with a port; else host:19530. A scheme in the host stays.
  std::string GetAddress() const;
};

// "https://" and the host of the platform's gateway, no port.
std::string default_gateway();

// The tree's ten settings.
const SettingsTable& settings_table();

class Settings {
 public:
  Settings();

  // Declares the root's persistent --output flag and binds the settings to
  // the store. Call once, when the tree is built.
  void add_flags(cli::Command& root);

  // Loads Config from `path` (empty: the unified document). Always starts
  // from an empty Config. A missing file is an empty document; a file that
  // cannot be read or is not valid YAML fails with "failed to read config
  // file: <cause>" and leaves Config empty, as does an unknown home.
  Status InitConfig(const std::string& path = "");

  const Config& config() const { return config_; }

 private:
  SettingsStore store_;
  Config config_;
};

}  // namespace rz::lumbra
