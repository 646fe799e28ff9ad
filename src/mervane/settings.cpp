#include "mervane/settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ranges>
#include <utility>
#include <variant>

#include "cli/flag.h"
#include "cli/setting_flags.h"
#include "core/env.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/unified_config.h"
#include "core/yaml_util.h"

namespace rz::mervane {
namespace {

using K = SettingKind;
using S = SettingScope;
using std::chrono::nanoseconds;

// Where a row's value lives in a Config: its member, or none (a text then
// lives in Config::more under its key).
using Field = std::variant<std::monostate, std::string Config::*, bool Config::*, nanoseconds Config::*>;

// One setting of this tree: the shared entry, the Config member it fills,
// and whether the plain layout (the file is the record alone) holds it.
struct Row {
  SettingSpec setting;
  Field field;
  bool in_record = true;
};

// The bare TOKEN and API_ENDPOINT are not read: an unrelated tool's
// credential would be picked up, or the token sent to another host.
// clang-format off
constexpr Row kRows[] = {
    {.setting = {.key = "api_endpoint", .flag = "api-endpoint", .usage = "API endpoint (host:port)", .env = {"MERVANE_API_ENDPOINT"}, .settable = true}, .field = &Config::api_endpoint},
    {.setting = {.key = "token", .flag = "token", .usage = "authentication token", .env = {"TAVRI_TOKEN", "MERVANE_TOKEN"}, .secret = true, .settable = true}, .field = &Config::token},
    {.setting = {.key = "org_id", .flag = "org", .usage = "organization ID", .env = {"ORG_ID", "MERVANE_ORG_ID"}, .settable = true}, .field = &Config::org_id},
    {.setting = {.key = "org_name", .flag = "org-name", .usage = "organization name", .env = {"ORG_NAME", "MERVANE_ORG_NAME"}, .settable = true}, .field = &Config::org_name},
    {.setting = {.key = "output", .flag = "output", .shorthand = 'o', .usage = "output format: table, json, yaml, wide", .env = {"OUTPUT"}, .settable = true}, .field = &Config::output},
    {.setting = {.key = "debug", .flag = "debug", .usage = "enable debug output", .env = {"DEBUG"}, .default_text = "false", .kind = K::Bool, .settable = true}, .field = &Config::debug},
    {.setting = {.key = "timeout", .flag = "timeout", .usage = "request timeout", .env = {"TIMEOUT"}, .default_text = "30s", .kind = K::Duration, .duration_flag = true}, .field = &Config::timeout, .in_record = false},
    {.setting = {.key = "config", .flag = "config", .usage = "config file (default auto-detected; prefers ~/.config/ruridez-evu/config.yaml)", .scope = S::FlagOnly}},
};
// clang-format on

// A member has the type its row's kind is read as; only a text may go
// without one.
consteval bool fields_match_kinds() {
  for (const Row& r : kRows) {
    const size_t want = r.setting.kind == K::Text ? 1 : r.setting.kind == K::Bool ? 2 : 3;
    const size_t got = r.field.index();
    if (got != want && !(got == 0 && r.setting.kind == K::Text)) return false;
  }
  return true;
}
static_assert(fields_match_kinds(), "a setting's Config member must match its kind");

template <size_t... I>
constexpr std::array<SettingSpec, sizeof...(I)> settings_of_rows(std::index_sequence<I...>) {
  return {kRows[I].setting...};
}
constexpr auto kSettings = settings_of_rows(std::make_index_sequence<std::size(kRows)>());

constexpr std::string_view kOtherVariables[] = {"MERVANE_CONFIG_DIR", "TAVRI_CONFIG_DIR", "TAVRI_GATEWAY",
                                                "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "SSL_CERT_FILE",
                                                // Never read, cleared so a test cannot pass by reading them.
                                                "TOKEN", "API_ENDPOINT"};

constexpr SettingsTable kTable{kSettings, kOtherVariables};

// The rows that are settings of the store and of the file, in table order.
auto stored_rows() {
  return kRows | std::views::filter([](const Row& r) { return r.setting.scope == S::Stored; });
}

const Row* find_row(std::string_view key) {
  for (const Row& r : kRows) {
    if (r.setting.key == key) return &r;
  }
  return nullptr;
}

std::string& text_slot(Config& c, const Row& r) {
  if (auto m = std::get_if<std::string Config::*>(&r.field)) return c.**m;
  return c.more[std::string(r.setting.key)];
}

std::string text_value(const Config& c, const Row& r) {
  if (auto m = std::get_if<std::string Config::*>(&r.field)) return c.**m;
  auto it = c.more.find(r.setting.key);
  return it != c.more.end() ? it->second : "";
}

// The member of a switch or duration row (Config or const Config).
template <class T, class C>
auto& member(C& c, const Row& r) {
  return c.*std::get<T Config::*>(r.field);
}

// YAML's own white space (blank, tab, line breaks), not the wider ASCII set.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// A duration from the store: a number, or a text of digits, counts as
// nanoseconds; anything that does not parse is zero.
nanoseconds override_duration(std::string_view text_in) {
  const std::string text = trim(text_in);
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
    try {
      return nanoseconds(std::stoll(text));
    } catch (const std::exception&) {
      return {};  // out of range: not a usable duration
    }
  }
  auto parsed = cli::parse_duration(text);
  return parsed ? *parsed : nanoseconds{};
}

// Copies the usable values of one mapping of the document into `c`.
void apply_config_map(Config& c, const YAML::Node& map) {
  if (!yaml::is_map(map)) return;
  for (const Row& r : stored_rows()) {
    const YAML::Node value = map[std::string(r.setting.key)];
    switch (r.setting.kind) {
      case K::Text:
        if (auto v = yaml::get_text(map, r.setting.key); v && !v->empty()) text_slot(c, r) = *v;
        break;
      case K::Bool:
        if (auto d = as_bool(value)) member<bool>(c, r) = *d;
        break;
      case K::Duration:
        if (auto t = as_duration(value)) member<nanoseconds>(c, r) = *t;
        break;
    }
  }
}

bool ends_with_443(std::string_view endpoint) {
  return endpoint.size() >= 4 && endpoint.substr(endpoint.size() - 4) == ":443";
}

std::string dir_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The document at `path` for a write: a missing file is an empty mapping.
// The parser's message travels in the error.
Result<YAML::Node> parse_document(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return yaml::mapping();
  if (!root.IsMap()) return Error("the top level is not a mapping");
  return root;
}

// Reads the settings file at `path`: nullopt when there is none.
Result<std::optional<YAML::Node>> read_document(const std::string& path) {
  if (!files::exists(path, files::Links::Follow)) return std::optional<YAML::Node>();
  auto text = files::read_regular_file(path);
  if (!text) return Error::wrap("reading config: ", text.error());
  auto doc = parse_document(*text);
  if (!doc) return Error::wrap("parsing config: ", doc.error());
  return std::optional<YAML::Node>(*doc);
}

bool scoped_layout(const std::string& path, const YAML::Node& doc) {
  if (doc[unified::kGlobal].IsDefined() || doc[unified::kMervane].IsDefined()) return true;
  if (auto unified_path = unified::config_path(); unified_path && path == *unified_path) return true;
  if (auto dir = env::get("TAVRI_CONFIG_DIR"); dir && path == *dir + "/config.yaml") return true;
  return false;
}

// The section "mervane" of a scoped document, made a mapping when it is
// missing or of another type.
YAML::Node mervane_section(YAML::Node& doc) {
  if (!yaml::is_map(static_cast<const YAML::Node&>(doc)[unified::kMervane])) {
    doc[unified::kMervane] = yaml::mapping();
  }
  return doc[unified::kMervane];
}

void set_or_remove_text(YAML::Node map, const std::string& key, const std::string& value) {
  if (value.empty()) {
    map.remove(key);
  } else {
    map[key] = yaml::text(value);
  }
}

// Reads config_path() under its lock, lets `edit` change the document
// (given whether it is in the scoped layout), and writes it back.
template <class Edit>
Status rewrite_config(Edit edit) {
  const std::string path = config_path();
  if (auto err = files::ensure_dir(dir_of(path), 0700)) return Error::wrap("creating config dir: ", *err);
  Status read_failed;
  auto locked_edit = [&](unified::Document& doc) -> Result<unified::Edit> {
    // Read again by this tree's stricter rules: a file that does not parse
    // is an error here, not an empty document to write over.
    auto read = read_document(path);
    if (!read) {
      read_failed = read.error();
      return read.error();
    }
    doc.state = read->has_value() ? unified::FileState::Ok : unified::FileState::Missing;
    doc.root = read->has_value() ? **read : yaml::mapping();
    doc.more_documents = false;
    edit(doc.root, scoped_layout(path, doc.root));
    return unified::Edit::Write;
  };
  auto written = unified::update_document(path, locked_edit, {.indent = 4});
  if (read_failed) return *read_failed;
  if (written) return Error::wrap("writing config: ", *written);
  return {};
}

}  // namespace

const SettingsTable& settings_table() { return kTable; }

std::string default_endpoint() { return platform::gateway(); }

Config default_config() {
  Config c;
  c.api_endpoint = default_endpoint();
  c.output = "table";
  c.timeout = kDefaultTimeout;
  return c;
}

Status validate(const Config& config) {
  if (config.api_endpoint.empty()) {
    return Error("api_endpoint is required (set via config, --api-endpoint, or MERVANE_API_ENDPOINT)");
  }
  if (config.token.empty() && ends_with_443(config.api_endpoint)) {
    return Error("token is required (set via 'ruridez-evu login', --token, or TAVRI_TOKEN)");
  }
  return {};
}

std::vector<std::string> config_path_candidates() {
  std::vector<std::string> paths;
  if (auto dir = env::get("MERVANE_CONFIG_DIR")) paths.push_back(*dir + "/config.yaml");
  if (auto dir = env::get("TAVRI_CONFIG_DIR")) {
    paths.push_back(*dir + "/config.yaml");
    paths.push_back(*dir + "/mervane/config.yaml");
  }
  if (auto unified_path = unified::config_path()) paths.push_back(*unified_path);
  auto home = files::home_dir();
  paths.push_back(home ? *home + "/.mervane/config.yaml" : ".mervane/config.yaml");
  return paths;
}

std::string default_config_path() {
  if (auto dir = env::get("MERVANE_CONFIG_DIR")) return *dir + "/config.yaml";
  if (auto dir = env::get("TAVRI_CONFIG_DIR")) return *dir + "/config.yaml";
  if (auto unified_path = unified::config_path()) return *unified_path;
  auto home = files::home_dir();
  return home ? *home + "/.mervane/config.yaml" : ".mervane/config.yaml";
}

std::string config_path() {
  for (const std::string& p : config_path_candidates()) {
    if (files::exists(p, files::Links::NoFollow)) return p;
  }
  return default_config_path();
}

std::optional<bool> as_bool(const YAML::Node& value) {
  switch (yaml::kind_of(value)) {
    case yaml::Kind::Bool:
      return value.as<bool>();
    case yaml::Kind::Text: {
      // A workflow settings file's own spellings, in any case (yes/on/y
      // too); flags and the other trees take text::bool_word's.
      const std::string t = text::to_lower(trim(value.Scalar()));
      if (t == "1" || t == "y" || t == "yes" || t == "on" || t == "true") return true;
      if (t == "0" || t == "n" || t == "no" || t == "off" || t == "false") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::chrono::nanoseconds> as_duration(const YAML::Node& value) {
  if (yaml::kind_of(value) != yaml::Kind::Text) return std::nullopt;
  auto d = cli::parse_duration(trim(value.Scalar()));
  if (!d) return std::nullopt;
  return *d;
}

Result<Config> load_config() {
  const Config defaults = default_config();
  Config c = defaults;
  auto read = read_document(config_path());
  if (!read) return read.error();
  if (read->has_value()) {
    const YAML::Node& doc = **read;
    apply_config_map(c, doc);
    apply_config_map(c, yaml::get_map(doc, unified::kGlobal));
    apply_config_map(c, yaml::get_map(doc, unified::kMervane));
  }
  // An empty text or a zero time-out is no setting: the default stands.
  for (const Row& r : stored_rows()) {
    if (r.setting.kind == K::Text) {
      if (std::string d = text_value(defaults, r); text_value(c, r).empty() && !d.empty())
        text_slot(c, r) = d;
    } else if (r.setting.kind == K::Duration) {
      if (member<nanoseconds>(c, r).count() == 0)
        member<nanoseconds>(c, r) = member<nanoseconds>(defaults, r);
    }
  }
  return c;
}

std::string setting_text(const Config& config, std::string_view key) {
  const Row* r = find_row(key);
  if (r == nullptr || r->setting.scope != S::Stored) return "";
  switch (r->setting.kind) {
    case K::Bool:
      return member<bool>(config, *r) ? "true" : "false";
    case K::Duration:
      return cli::format_duration(member<nanoseconds>(config, *r));
    case K::Text:
      break;
  }
  return text_value(config, *r);
}

Status save_config(const Config& config) {
  return rewrite_config([&](YAML::Node& doc, bool scoped) {
    // The plain layout is the record alone, in table order, empty texts and
    // an off switch left out; the scoped one changes section "mervane" only.
    if (!scoped) doc = yaml::mapping();
    YAML::Node target = scoped ? mervane_section(doc) : doc;
    for (const Row& r : stored_rows()) {
      if (!scoped && !r.in_record) continue;
      const std::string key(r.setting.key);
      switch (r.setting.kind) {
        case K::Text:
          set_or_remove_text(target, key, text_value(config, r));
          break;
        case K::Bool:
          if (member<bool>(config, r)) {
            target[key] = yaml::boolean(true);
          } else {
            target.remove(key);
          }
          break;
        case K::Duration:
          if (const nanoseconds d = member<nanoseconds>(config, r); d.count() > 0) {
            target[key] = yaml::text(cli::format_duration(d));
          } else {
            target.remove(key);
          }
          break;
      }
    }
  });
}

Status save_config_key(std::string_view key_in, const std::string& value) {
  const std::string key(key_in);
  const Row* row = find_row(key);
  return rewrite_config([&](YAML::Node& doc, bool scoped) {
    YAML::Node target = scoped ? mervane_section(doc) : doc;
    if (row != nullptr && row->setting.kind == K::Bool) {
      if (value == "true" || value == "1") {
        target[key] = yaml::boolean(true);
      } else {
        target.remove(key);
      }
      return;
    }
    set_or_remove_text(target, key, value);
  });
}

Settings::Settings() : store_("") {}

void Settings::add_flags(cli::Command& root) { flags_ = cli::declare_settings(root, kTable, store_); }

void Settings::initialize() {
  store_.reset();
  const cli::Flag* named = flags_.flag("config");
  const std::string file =
      named != nullptr && !named->as_string().empty() ? named->as_string() : config_path();
  store_.set_config_file(file);
}

void Settings::load() {
  // Silently: a file that is missing or does not parse only means the
  // store has no file layer.
  (void)store_.read_config();
}

void Settings::apply_overrides(Config& config) const {
  for (const Row& r : stored_rows()) {
    const std::string key(r.setting.key);
    // A flag's own default does not count.
    auto given = store_.lookup(key);
    if (!given || given->source == SettingsStore::Source::Default) continue;
    switch (r.setting.kind) {
      case K::Text:
        if (std::string v = store_.get_string(key); !v.empty()) text_slot(config, r) = std::move(v);
        break;
      case K::Bool:
        // Switches on, never off.
        if (store_.get_bool(key)) member<bool>(config, r) = true;
        break;
      case K::Duration:
        if (auto d = override_duration(given->text); d.count() > 0) member<nanoseconds>(config, r) = d;
        break;
    }
  }
}

}  // namespace rz::mervane
