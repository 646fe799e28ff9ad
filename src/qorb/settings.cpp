/*
 * Builds the storage tree's settings table and, through Settings, declares its flags, names each
 * run's config file and resolves the endpoint, token and organisation from one store. initialize()
 * must run at the start of each run: it resets the store, picks the file path (--config, then a
 * path adopted from the environment, then the home default) and clears loaded_. The first store()
 * call after that reads the file, and every later getter then sees that run's values.
 * given_as_environment() turns flags given on this command line into variables for a daemon
 * process, and adopt_environment() in that process takes the config path back and initialises
 * again.
 */
#include "qorb/settings.h"

#include <cstdlib>

#include "cli/flag.h"
#include "cli/setting_flags.h"
#include "core/files.h"
#include "core/settings_file.h"

namespace rz::qorb {
namespace {

using S = SettingScope;

// --config has no QORB_ variable of its own: it reaches the daemon as this.
constexpr const char* kConfigVariable = "RZ_QORB_DAEMON_CONFIG";

// clang-format off
constexpr SettingSpec kSettings[] = {
    {.key = "config", .flag = "config", .usage = "config file", .scope = S::FlagOnly},
    {.key = "output", .flag = "output", .shorthand = 'o', .usage = "Output format", .default_text = "table", .scope = S::FlagOnly},
    {.key = "api_endpoint", .flag = "api-endpoint", .usage = "Qorb gRPC API target", .default_text = kDefaultEndpoint},
    {.key = "token", .flag = "token", .usage = "Auth token", .secret = true},
    {.key = "org", .flag = "org", .usage = "Organization ID"},
    {.key = "org_name", .flag = "org-name", .usage = "Organization name", .scope = S::FlagOnly},
    {.key = "debug", .flag = "debug", .usage = "Enable debug", .default_text = "false", .kind = SettingKind::Bool, .scope = S::FlagOnly},
    {.key = "timeout", .flag = "timeout", .usage = "Timeout", .default_text = "30s", .kind = SettingKind::Duration, .scope = S::FlagOnly},
};
// clang-format on

// The automatic QORB_ variables of the keys the tree reads, for a test's
// clean environment.
constexpr std::string_view kOtherVariables[] = {
    "QORB_API_ENDPOINT",       "QORB_TOKEN",        "QORB_ORG",
    "QORB_QORB.API_ENDPOINT",  "QORB_GLOBAL.TOKEN", "QORB_GLOBAL.ORG_ID",
    "QORB_GLOBAL.API_ENDPOINT"};

// Pairs the flag specs with the extra variable names that tests clear, so one table serves both
// flag declaration and test setup.
constexpr SettingsTable kTable{kSettings, kOtherVariables};

}  // namespace

const SettingsTable& settings_table() { return kTable; }

std::chrono::nanoseconds parse_timeout(std::string_view text) {
  // parse_duration gives no value for text it cannot read, such as "10" with no unit, and that
  // case falls back to the 30-second default.
  auto d = cli::parse_duration(text);
  return d ? *d : std::chrono::nanoseconds(kDefaultTimeout);
}

// The store's prefix makes the QORB_<KEY> environment variables one of its lookup layers.
Settings::Settings() : store_("QORB") {
  using F = settings_file::Format;
  // Only these formats are read; a file of any other kind, such as .ini, gives no values.
  store_.set_formats({F::Yaml, F::Json, F::Toml, F::Dotenv});
}

// flags_ is kept so the getters below can find flags by key after parsing.
void Settings::add_flags(cli::Command& root) { flags_ = cli::declare_settings(root, kTable, store_); }

void Settings::initialize() {
  // Clears the last run's values, because the mount daemon and test benches run the tree more than
  // once in one process.
  store_.reset();
  const cli::Flag* named = flags_.flag("config");
  std::string path = named != nullptr ? named->as_string() : "";
  // Precedence for the file: a non-empty --config, then the adopted variable, then the home
  // default.
  if (path.empty()) path = adopted_config_;
  if (path.empty()) {
    auto home = files::home_dir();
    path = (home ? *home : std::string()) + "/.config/ruridez-evu/config.yaml";
  }
  store_.set_config_file(path);
  // Clearing loaded_ makes the next store() call read the file just named instead of keeping stale
  // values.
  loaded_ = false;
}

const SettingsStore& Settings::store() const {
  // loaded_ and store_ are mutable, so const getters can trigger the one read per run.
  if (!loaded_) {
    // A missing, unreadable or malformed file only means no file values.
    (void)store_.read_config();
    loaded_ = true;
  }
  return store_;
}

std::string Settings::api_endpoint() const {
  // The flag's default reads like "nothing set", so the file's sections
  // still get their turn.
  std::string v = store().get_string("api_endpoint");
  // Example: --api-endpoint set to the built-in default with qorb.api_endpoint "q:1" in the file
  // resolves to "q:1".
  if (!v.empty() && v != kDefaultEndpoint) return v;
  if (v = store().get_string("qorb.api_endpoint"); !v.empty()) return v;
  if (v = store().get_string("global.api_endpoint"); !v.empty()) return v;
  return kDefaultEndpoint;
}

std::string Settings::token() const {
  std::string v = store().get_string("token");
  // global.token is used only when the flat key resolves to empty.
  return v.empty() ? store().get_string("global.token") : v;
}

std::string Settings::org() const {
  std::string v = store().get_string("org");
  return v.empty() ? store().get_string("global.org_id") : v;
}

std::vector<std::string> Settings::given_as_environment() const {
  std::vector<std::string> env;
  struct Given {
    std::string_view key;
    const char* variable;
  };
  // Each pair maps a flag key to the variable the daemon reads; config comes last.
  for (const Given g : {Given{"api_endpoint", "QORB_API_ENDPOINT"}, Given{"token", "QORB_TOKEN"},
                        Given{"org", "QORB_ORG"}, Given{"config", kConfigVariable}}) {
    const cli::Flag* f = flags_.flag(g.key);
    // changed() is true only when the flag was given on this command line, not when it holds its
    // default.
    const bool given = f != nullptr && f->changed();
    // Never a stale one from our own environment: no --config, no file named.
    if (!given && g.variable == kConfigVariable) env.push_back(std::string(g.variable) + "=");
    if (!given) continue;
    // A relative --config stays so: the daemon shares our working directory.
    env.push_back(std::string(g.variable) + "=" + f->as_string());
  }
  return env;
}

void Settings::adopt_environment() {
  // An empty or unset variable leaves adopted_config_ empty, so initialize() falls back to the
  // home default.
  const char* config = std::getenv(kConfigVariable);
  adopted_config_ = config != nullptr ? config : "";
  initialize();
}

std::string Settings::output() const {
  const cli::Flag* f = flags_.flag("output");
  // With no declared flag the output is "table", so json() is false.
  return f != nullptr ? f->as_string() : "table";
}

std::string Settings::org_name() const {
  const cli::Flag* f = flags_.flag("org_name");
  return f != nullptr ? f->as_string() : "";
}

bool Settings::debug() const {
  const cli::Flag* f = flags_.flag("debug");
  return f != nullptr && f->as_bool();
}

std::chrono::nanoseconds Settings::timeout() const {
  const cli::Flag* f = flags_.flag("timeout");
  // A missing flag yields "", which parse_timeout turns into 30 seconds.
  return parse_timeout(f != nullptr ? f->as_string() : "");
}

}  // namespace rz::qorb
