#include "furnel/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/files.h"
#include "core/platform.h"

namespace rz::furnel {
namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Setting keys and the flags bound to them.
struct Binding {
  const char* key;
  const char* flag;
};
constexpr Binding kBindings[] = {
    {"api_endpoint", "api-endpoint"}, {"token", "token"},   {"org_id", "org"},
    {"org_name", "org-name"},         {"output", "output"}, {"debug", "debug"},
};

}  // namespace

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
  auto add = [&](std::string p) {
    if (!p.empty() && std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  };
  add(env_text("TAVRI_CONFIG_DIR"));
  add(env_text("FURNEL_CONFIG_DIR"));
  if (auto home = files::home_dir()) {
    add(*home + "/.config/ruridez-evu");
    add(*home + "/.furnel");
  }
  return paths;
}

std::string config_dir() {
  for (const auto& p : config_paths()) {
    if (path_exists(p)) return p;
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

Settings::Settings() : store_("FURNEL") {
  store_.bind_env("token", {"TAVRI_TOKEN", "FURNEL_TOKEN"});
  store_.bind_env("api_endpoint", {"FURNEL_API_ENDPOINT"});
  store_.bind_env("org_id", {"FURNEL_ORG_ID"});
  store_.bind_env("org_name", {"FURNEL_ORG_NAME"});
  store_.bind_env("debug", {"FURNEL_DEBUG"});
  store_.set_default("output", std::string("table"));
  store_.set_default("debug", false);
}

void Settings::add_flags(cli::Command& root) {
  auto& f = root.persistent_flags();
  config_ = &f.add_string("config", 0, "", "config file (default $HOME/.furnel/config.yaml)");
  output_ = &f.add_string("output", 'o', "table", "Output format: json, table, yaml, wide");
  api_endpoint_ = &f.add_string("api-endpoint", 0, "", "Furnel API endpoint (overrides config)");
  token_ = &f.add_string("token", 0, "", "Authentication token (overrides config)");
  org_ = &f.add_string("org", 0, "", "Organization ID (overrides config)");
  org_name_ = &f.add_string(
      "org-name", 0, "",
      "Organization name (test/dev only -- in production the gateway sets this from the auth token)");
  debug_ = &f.add_bool("debug", 0, false, "Enable debug mode (disables TLS)");
  timeout_ = &f.add_string("timeout", 0, "5m", "Request timeout (e.g., 30s, 1m)");
  api_key_ = &f.add_string("api-key", 0, "", "API key (deprecated, use --token)");
  api_key_->hide();

  for (const auto& b : kBindings) store_.bind_flag(b.key, f.find(b.flag));
}

void Settings::initialize() {
  store_.reset();
  const std::string named = config_ != nullptr ? config_->as_string() : std::string();
  if (!named.empty()) {
    store_.set_config_file(named);
  } else {
    for (auto& dir : config_paths()) store_.add_config_path(std::move(dir));
    store_.set_config_name("config");
  }
}

void Settings::load() {
  // A missing, unreadable or unparsable file leaves the other sources.
  (void)store_.read_config();
  if (api_key_ != nullptr && !api_key_->as_string().empty() && store_.get_string("token").empty()) {
    store_.set("token", api_key_->as_string());
  }
}

const cli::Flag* Settings::flag_for(std::string_view key) const {
  if (key == "api_endpoint") return api_endpoint_;
  if (key == "token") return token_;
  if (key == "org_id") return org_;
  if (key == "org_name") return org_name_;
  if (key == "output") return output_;
  return nullptr;
}

std::string Settings::get_string(std::string_view key) const {
  if (const cli::Flag* f = flag_for(key); f != nullptr && f->changed()) return f->as_string();
  if (store_.is_set(key)) return store_.get_string(key);
  const std::string global = "global." + std::string(key);
  if (store_.is_set(global)) return store_.get_string(global);
  if (key == "api_endpoint") return default_endpoint();
  if (key == "output") return "table";
  return "";
}

bool Settings::get_bool(std::string_view key) const {
  if (key == "debug" && debug_ != nullptr && debug_->changed()) return debug_->as_bool();
  if (store_.is_set(key)) return store_.get_bool(key);
  return store_.get_bool("global." + std::string(key));
}

std::string Settings::output_flag() const { return output_ != nullptr ? output_->as_string() : "table"; }

Config Settings::get_config() const {
  Config c;
  c.timeout = kDefaultTimeout;
  if (timeout_ != nullptr && !timeout_->as_string().empty()) {
    if (auto d = cli::parse_duration(timeout_->as_string())) c.timeout = *d;
  }
  c.api_endpoint = get_string("api_endpoint");
  c.token = get_string("token");
  c.org_id = get_string("org_id");
  c.org_name = get_string("org_name");
  c.output = get_string("output");
  c.debug = get_bool("debug");
  return c;
}

std::vector<std::pair<std::string, const cli::Flag*>> Settings::given_bound_flags() const {
  std::vector<std::pair<std::string, const cli::Flag*>> given;
  for (const auto& b : kBindings) {
    const cli::Flag* f = b.key == std::string_view("debug") ? debug_ : flag_for(b.key);
    if (f != nullptr && f->changed()) given.emplace_back(b.key, f);
  }
  return given;
}

}  // namespace rz::furnel
