#include "lumbra/settings.h"

#include <charconv>
#include <utility>

#include "cli/setting_flags.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/unified_config.h"

namespace rz::lumbra {
namespace {

// clang-format off
constexpr SettingSpec kSettings[] = {
    {.key = "output", .flag = "output", .shorthand = 'o', .usage = "Output format: json, table", .env = {"OUTPUT"}, .default_text = "table"},
    {.key = "gateway_host", .env = {"GATEWAY_HOST"}},
    {.key = "db_name", .env = {"DB_NAME"}},
    {.key = "global.token", .env = {"GLOBAL.TOKEN"}, .secret = true},
    {.key = "global.org_id", .env = {"GLOBAL.ORG_ID"}},
    {.key = "global.org_name", .env = {"GLOBAL.ORG_NAME"}},
    {.key = "lumbra.gateway_host", .env = {"LUMBRA.GATEWAY_HOST"}},
    {.key = "lumbra.host", .env = {"LUMBRA.HOST"}},
    {.key = "lumbra.port", .env = {"LUMBRA.PORT"}},  // an integer; see to_port
    {.key = "lumbra.db_name", .env = {"LUMBRA.DB_NAME"}},
};
// clang-format on

// Read besides the settings: the platform's address and
// the trust store of TLS connections.
constexpr std::string_view kOtherVariables[] = {"TAVRI_GATEWAY", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
                                                "SSL_CERT_FILE"};

constexpr SettingsTable kTable{kSettings, kOtherVariables};

// A value that is no decimal integer of int's range reads as 0.
int to_port(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end ? value : 0;
}

}  // namespace

const SettingsTable& settings_table() { return kTable; }

std::string default_gateway() {
  std::string host = platform::gateway();
  // Drop the port; a bracketed IPv6 literal keeps its colons.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.erase(colon);
  return "https://" + host;
}

std::string Config::GetAddress() const {
  if (host.empty()) return "localhost:19530";
  if (port != 0) return host + ":" + std::to_string(port);
  return host + ":19530";
}

Settings::Settings() : store_("") {}

void Settings::add_flags(cli::Command& root) { (void)cli::declare_settings(root, kTable, store_); }

Status Settings::InitConfig(const std::string& path) {
  // Nothing of an earlier run survives: the MCP server runs many commands
  // in one process, and a stale host or database would be acted on.
  config_ = Config{};
  store_.reset();

  std::string file = path;
  if (file.empty()) {
    auto unified_path = unified::config_path();
    if (!unified_path) return unified_path.error();
    file = *unified_path;
  }
  // Nothing there is an empty document; anything else is read once, and a
  // FIFO, device or oversized file is refused by the reader without blocking.
  if (files::exists(file, files::Links::Follow)) {
    store_.set_config_file(file);
    if (auto err = store_.read_config()) return Error::wrap("failed to read config file: ", *err);
  }

  Config c;
  c.token = store_.get_string("global.token");
  c.org_id = store_.get_string("global.org_id");
  c.org_name = store_.get_string("global.org_name");
  c.output = store_.get_string("output");
  if (c.output.empty()) c.output = "table";
  c.gateway_host = store_.get_string("lumbra.gateway_host");
  c.host = store_.get_string("lumbra.host");
  c.port = to_port(store_.get_string("lumbra.port"));
  c.db_name = store_.get_string("lumbra.db_name");
  if (c.gateway_host.empty()) c.gateway_host = store_.get_string("gateway_host");
  if (c.gateway_host.empty()) c.gateway_host = default_gateway();
  if (c.db_name.empty()) c.db_name = store_.get_string("db_name");
  config_ = std::move(c);
  return {};
}

}  // namespace rz::lumbra
