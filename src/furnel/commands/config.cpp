#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/gotext.h"
#include "core/files.h"
#include "core/unified_config.h"
#include "core/yaml_util.h"
#include "furnel/commands/commands.h"
#include "furnel/text.h"

namespace rz::furnel {
namespace {

constexpr std::array<std::string_view, 5> kSettableKeys = {"api_endpoint", "token", "org_id", "output",
                                                           "debug"};

bool iequals(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

// Top-level key of `doc` equal to `key` without regard to case, or "".
std::string existing_key(const YAML::Node& doc, std::string_view key) {
  for (const auto& entry : doc) {
    if (entry.first.IsScalar() && iequals(entry.first.Scalar(), key)) return entry.first.Scalar();
  }
  return "";
}

// Sets `key` at the top level, under the spelling the document already uses
// for it, so the file never holds two keys that read as one.
void set_top(YAML::Node& doc, std::string_view key, const YAML::Node& value) {
  std::string name = existing_key(doc, key);
  if (name.empty()) name = std::string(key);
  doc[name] = value;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status run_view(Tree& tree) {
  const Config c = tree.settings.get_config();
  Value m = Value::map({
      {"api_endpoint", c.api_endpoint},
      {"token", mask_token(c.token)},
      {"org_id", c.org_id},
      {"org_name", c.org_name},
      {"output", c.output},
      {"debug", c.debug},
  });
  return tree.printer().output_success(m);
}

Status run_set(Tree& tree, const std::string& key, const std::string& value) {
  if (std::find(kSettableKeys.begin(), kSettableKeys.end(), key) == kSettableKeys.end()) {
    return new_arg_error("invalid key " + cli::gotext::quote(key) +
                         " (valid: api_endpoint, token, org_id, output, debug)");
  }
  SettingsStore& store = tree.settings.store();
  store.set(key, value);

  auto dir = ensure_config_dir();
  if (!dir) return Error::wrap("failed to create config directory: ", dir.error());
  unified::Document target = unified::read_document(*dir + "/config.yaml");

  // The document read at the start of the run is written back. When that was
  // another file (--config) and this one exists, this one's own content is
  // kept instead, so a login stored here is not replaced by an unrelated file.
  YAML::Node doc;
  const bool other_file = !same_file(store.config_file_used(), target.path);
  if (other_file && target.state != unified::FileState::Missing) {
    doc = yaml::clone(target.root);
  } else {
    doc = yaml::clone(store.document());
  }
  if (!doc.IsMap()) doc = yaml::mapping();

  for (const auto& [k, flag] : tree.settings.given_bound_flags()) {
    set_top(doc, k, k == "debug" ? yaml::boolean(flag->as_bool()) : yaml::text(flag->as_string()));
  }
  if (existing_key(doc, "output").empty()) doc["output"] = yaml::text("table");
  if (existing_key(doc, "debug").empty()) doc["debug"] = yaml::boolean(false);
  set_top(doc, key, yaml::text(value));

  target.root = doc;
  // The arguments were fine: a failed write is the file system's, shown as
  // its line without the usage text.
  if (auto err = unified::write_document(target, unified::DirPolicy::MustExist)) {
    return tree.printer().output_error(Error::wrap("failed to write config: ", *err));
  }
  print_success("Set " + key + " = " + (key == "token" ? mask_token(value) : value));
  return {};
}

Status run_init() {
  auto dir = ensure_config_dir();
  if (!dir) return Error::wrap("failed to create config directory: ", dir.error());
  const std::string path = *dir + "/config.yaml";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    print_info("Configuration file already exists at " + path);
    return {};
  }
  YAML::Node doc = yaml::mapping();
  doc["api_endpoint"] = yaml::text(default_endpoint());
  doc["output"] = yaml::text("json");
  if (auto err = files::write_file_atomic(path, yaml::emit(doc), 0600)) {
    return Error::wrap("failed to write config: ", *err);
  }
  print_success("Configuration file created at " + path);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> config_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("config", "Manage CLI configuration");
  group->long_help = "View and modify the CLI configuration stored in ~/.furnel/config.yaml";

  auto view = std::make_unique<cli::Command>("view", "View current configuration");
  view->args = cli::arbitrary_args();
  view->run = [tree](cli::Command&, const cli::Args&) { return run_view(*tree); };
  group->add(std::move(view));

  auto set = std::make_unique<cli::Command>("set [key] [value]", "Set a configuration value");
  set->example =
      "  furnel config set api_endpoint api.tavri.cloud:443\n"
      "  furnel config set token your-token-here\n"
      "  furnel config set output json";
  set->args = cli::exact_args(2);
  set->run = [tree](cli::Command&, const cli::Args& args) { return run_set(*tree, args[0], args[1]); };
  group->add(std::move(set));

  auto init = std::make_unique<cli::Command>("init", "Initialize configuration file");
  init->args = cli::arbitrary_args();
  init->run = [](cli::Command&, const cli::Args&) { return run_init(); };
  group->add(std::move(init));

  return group;
}

}  // namespace rz::furnel
