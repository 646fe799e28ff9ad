/*
 * Resolves the compute tree's settings from flags, environment, configuration files and computed
 * defaults, and writes `config set` changes back to config.yaml. kTable describes every setting
 * once, and the flags, the store bindings, `config view` and `config set` all read it. add_flags
 * binds the persistent flags to store_ when the tree is built. initialize then runs before each
 * command and points the store at a file or search path, and load reads that file. get_string and
 * get_bool apply the same layering every time they are called, and get_config gathers their
 * results into one Config.
 */
#include "furnel/settings.h"

#include <algorithm>

#include "cli/setting_flags.h"
#include "cli/value_text.h"
#include "core/env.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/unified_config.h"
#include "core/yaml_util.h"
#include "furnel/printer.h"

namespace rz::furnel {
namespace {

using K = SettingKind;
using S = SettingScope;

// clang-format off
constexpr SettingSpec kSettings[] = {
    {.key = "api_endpoint", .flag = "api-endpoint", .usage = "Furnel API endpoint (overrides config)", .env = {"FURNEL_API_ENDPOINT"}, .computed_default = default_endpoint, .settable = true, .global_twin = true},
    {.key = "token", .flag = "token", .usage = "Authentication token (overrides config)", .env = {"FURNEL_TOKEN", "TAVRI_TOKEN"}, .secret = true, .settable = true, .global_twin = true},
    {.key = "org_id", .flag = "org", .usage = "Organization ID (overrides config)", .env = {"FURNEL_ORG_ID"}, .settable = true, .global_twin = true},
    {.key = "org_name", .flag = "org-name", .usage = "Organization name (test/dev only -- in production the gateway sets this from the auth token)", .env = {"FURNEL_ORG_NAME"}, .global_twin = true},
    {.key = "output", .flag = "output", .shorthand = 'o', .usage = "Output format: json, table, yaml, wide", .env = {"FURNEL_OUTPUT"}, .default_text = "table", .settable = true},
    {.key = "debug", .flag = "debug", .usage = "Enable debug mode (disables TLS)", .env = {"FURNEL_DEBUG"}, .default_text = "false", .kind = K::Bool, .settable = true},
    {.key = "config", .flag = "config", .usage = "config file (default $HOME/.furnel/config.yaml)", .scope = S::FlagOnly},
    {.key = "timeout", .flag = "timeout", .usage = "Request timeout (e.g., 30s, 1m)", .default_text = "5m", .kind = K::Duration, .scope = S::FlagOnly},
    {.key = "api_key", .flag = "api-key", .usage = "API key (deprecated, use --token)", .scope = S::FlagOnly, .secret = true, .hidden = true},
};
// clang-format on

// Read besides the settings: where the files are, the platform's address,
// the trust store of TLS connections.
constexpr std::string_view kOtherVariables[] = {"TAVRI_CONFIG_DIR", "FURNEL_CONFIG_DIR", "TAVRI_GATEWAY",
                                                "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "SSL_CERT_FILE"};

constexpr SettingsTable kTable{kSettings, kOtherVariables};

}  // namespace

const SettingsTable& settings_table() { return kTable; }

// The endpoint is checked before the token, so a run missing both reports only the endpoint.
Status Config::validate() const {
  if (api_endpoint.empty()) {
    return Error("API endpoint not configured. Run 'ruridez-evu login' or set --api-endpoint");
  }
  if (token.empty()) {
    return Error("authentication token not configured. Run 'ruridez-evu login' or set TAVRI_TOKEN");
  }
  return {};
}

std::vector<std::string> config_paths() {
  std::vector<std::string> paths;
  // Skips unset variables and repeated directories: when TAVRI_CONFIG_DIR and FURNEL_CONFIG_DIR
  // name the same directory, it appears once, at its first position.
  auto add = [&](std::optional<std::string> p) {
    if (p && std::find(paths.begin(), paths.end(), *p) == paths.end()) paths.push_back(std::move(*p));
  };
  add(env::get("TAVRI_CONFIG_DIR"));
  add(env::get("FURNEL_CONFIG_DIR"));
  if (auto home = files::home_dir()) {
    add(*home + "/.config/ruridez-evu");
    add(*home + "/.furnel");
  }
  return paths;
}

std::string config_dir() {
  for (const auto& p : config_paths()) {
    // A symbolic link to a directory counts as existing, because links are followed.
    if (files::exists(p, files::Links::Follow)) return p;
  }
  if (auto home = files::home_dir()) return *home + "/.furnel";
  return ".furnel";
}

Result<std::string> ensure_config_dir() {
  std::string dir = config_dir();
  if (auto err = files::ensure_dir(dir, 0700))
    return Error::wrap("failed to create config directory: ", *err);
  return dir;
}

std::string default_endpoint() { return platform::gateway(); }

Settings::Settings() : store_("FURNEL") {}

void Settings::add_flags(cli::Command& root) { flags_ = cli::declare_settings(root, kTable, store_); }

void Settings::initialize() {
  // Resetting first drops whatever the previous run put in the store, such as a token copied from
  // --api-key. Without it, such a value would carry over into the next run in the same process.
  store_.reset();
  const cli::Flag* named = flags_.flag("config");
  // A non-empty --config names the only file to read. Otherwise every search directory is tried
  // for a file named "config".
  if (named != nullptr && !named->as_string().empty()) {
    store_.set_config_file(named->as_string());
  } else {
    for (auto& dir : config_paths()) store_.add_config_path(std::move(dir));
    store_.set_config_name("config");
  }
}

void Settings::load() {
  // A missing, unreadable or unparsable file leaves the other sources.
  (void)store_.read_config();
  // The deprecated --api-key fills the token only when nothing else did.
  const cli::Flag* api_key = flags_.flag("api_key");
  // The store is checked only after read_config, so a token from the environment or the file
  // always beats --api-key.
  if (api_key != nullptr && !api_key->as_string().empty() && store_.get_string("token").empty()) {
    store_.set("token", api_key->as_string());
  }
}

std::string Settings::get_string(std::string_view key) const {
  // A given flag wins even when it is empty: `--token ""` hides FURNEL_TOKEN, so validate reports
  // the token as missing.
  if (const cli::Flag* f = flags_.given(key)) return f->as_string();
  if (store_.is_set(key)) return store_.get_string(key);
  const SettingSpec* row = kTable.find(key);
  if (row == nullptr) return "";
  // Example: a file holding only `global: {token: t}` leaves "token" unset in the store, so the
  // lookup falls through to "global.token" and yields "t".
  if (row->global_twin) {
    const std::string global = "global." + std::string(key);
    if (store_.is_set(global)) return store_.get_string(global);
  }
  // Only api_endpoint has a computed default (the platform gateway). Every other key, and any key
  // not in the table, ends as "".
  return row->computed_default != nullptr ? row->computed_default() : "";
}

bool Settings::get_bool(std::string_view key) const {
  if (const cli::Flag* f = flags_.given(key)) return f->as_bool();
  if (store_.is_set(key)) return store_.get_bool(key);
  const SettingSpec* row = kTable.find(key);
  // Booleans have no computed default, so an unknown key or a key without a global twin yields
  // false.
  return row != nullptr && row->global_twin && store_.get_bool("global." + std::string(key));
}

std::string Settings::output_flag() const {
  // Reads the flag alone, default included, so FURNEL_OUTPUT or the file's output does not change
  // the format used here.
  const cli::Flag* f = flags_.flag("output");
  return f != nullptr ? f->as_string() : "table";
}

Config Settings::get_config() const {
  Config c;
  c.timeout = kDefaultTimeout;
  if (const cli::Flag* t = flags_.flag("timeout"); t != nullptr && !t->as_string().empty()) {
    // An empty or unparsable --timeout silently keeps the five-minute default. For example,
    // "200ms" gives 200 ms, and "abc" gives 5 min.
    if (auto d = cli::parse_duration(t->as_string())) c.timeout = *d;
  }
  c.api_endpoint = get_string("api_endpoint");
  c.token = get_string("token");
  c.org_id = get_string("org_id");
  c.org_name = get_string("org_name");
  c.output = get_string("output");
  c.debug = get_bool("debug");
  return c;
}

Value Settings::view() const {
  Value v = Value::map();
  for (const SettingSpec& s : kTable.settings) {
    // FlagOnly rows (config, timeout, api_key) are left out, so they are neither shown nor saved.
    if (s.scope != SettingScope::Stored) continue;
    const std::string key(s.key);
    if (s.kind == SettingKind::Bool) {
      v.set(key, get_bool(key));
    } else {
      const std::string text = get_string(key);
      v.set(key, s.secret ? text::mask_token(text) : text);
    }
  }
  return v;
}

std::vector<std::pair<const SettingSpec*, const cli::Flag*>> Settings::given_flags() const {
  std::vector<std::pair<const SettingSpec*, const cli::Flag*>> given;
  for (const SettingSpec& s : kTable.settings) {
    if (s.scope != SettingScope::Stored) continue;
    if (const cli::Flag* f = flags_.given(s.key)) given.emplace_back(&s, f);
  }
  return given;
}

Status Settings::save_to_config(const std::string& key, const std::string& value) {
  const SettingSpec* row = kTable.find(key);
  // A key absent from the table, or present without settable (org_name, for example), is a usage
  // error that lists the settable keys.
  if (row == nullptr || !row->settable) {
    return new_arg_error("invalid key " + cli::value_text::quote(key) + " (valid: " + kTable.settable_keys() +
                         ")");
  }
  // Setting the store too lets later reads in this run see the new value before the file is
  // written.
  store_.set(key, value);

  auto dir = ensure_config_dir();
  if (!dir) return Error::wrap("failed to create config directory: ", dir.error());

  auto typed = [](const SettingSpec& s, const cli::Flag& f) {
    return s.kind == SettingKind::Bool ? yaml::boolean(f.as_bool()) : yaml::text(f.as_string());
  };
  // Read afresh under the lock, so that what another process wrote since
  // this run started (a token refresh, a login) stays.
  auto edit = [&](unified::Document& target) -> Result<unified::Edit> {
    // A file not there yet starts from the document this run read (another
    // directory's), as if the settings were moved into it.
    YAML::Node doc =
        yaml::clone(target.state == unified::FileState::Missing ? store_.document() : target.root);
    // A file whose top level is not a mapping is replaced by an empty mapping rather than edited.
    if (!doc.IsMap()) doc = yaml::mapping();
    for (const auto& [s, f] : given_flags()) unified::set_key(doc, s->key, typed(*s, *f));
    for (const SettingSpec& s : kTable.settings) {
      // Fills only missing stored defaults: output "table" and debug false. api_endpoint has no
      // default text, so it is never filled.
      if (s.scope != SettingScope::Stored || s.default_text.empty() || unified::has_key(doc, s.key)) continue;
      doc[std::string(s.key)] =
          s.kind == SettingKind::Bool ? yaml::boolean(s.default_text == "true") : yaml::text(s.default_text);
    }
    // Written last, so it overrides a flag for the same key given on this command line; the value
    // always goes in as YAML text.
    unified::set_key(doc, key, yaml::text(value));
    target.root = doc;
    return unified::Edit::Write;
  };
  // The arguments were fine: a failed write is the file system's, shown as
  // its line without the usage text.
  if (auto err =
          unified::update_document(*dir + "/config.yaml", edit, {.dirs = unified::DirPolicy::MustExist})) {
    return Printer(parse_format(output_flag())).output_error(Error::wrap("failed to write config: ", *err));
  }
  return {};
}

}  // namespace rz::furnel
