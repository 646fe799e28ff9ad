/*
 * Builds the config group and its three leaves, init, view and set, which read and write the
 * settings files through load_config and save_config, not through the tree's current settings.
 * Each leaf's run lambda captures the shared tree and calls a run_ function that prints through
 * tree.printer(). All three are marked offline. The group attaches its leaves through add_later.
 */
#include "cli/flag.h"
#include "cli/value_text.h"
#include "core/text.h"
#include "mervane/commands/commands.h"
#include "mervane/format.h"

namespace rz::mervane {
namespace {

struct ConfigSetOptions {  // only what the command line said; rebuilt every run
  std::string key;         // <key>, as typed
  std::string value;       // <value>
};

Status run_config_init(Tree& tree) {
  Printer p = tree.printer();
  const std::string path = config_path();
  // The whole stored config is replaced by the defaults; a failed save is printed and returned as
  // the command's status.
  if (auto err = save_config(default_config())) return p.output_error(*err);
  return p.success("Config created at " + path);
}

// The rows of `config view`, in the table's order.
std::vector<std::vector<std::string>> view_rows(const Config& c) {
  std::vector<std::vector<std::string>> rows;
  for (const SettingSpec& s : settings_table().settings) {
    // Only settings of the Stored scope are listed. A stored key may still be unsettable: the
    // tests show timeout in view while set refuses it.
    if (s.scope != SettingScope::Stored) continue;
    const std::string value = setting_text(c, s.key);
    // Secret values are masked, for example a login token shown as "eyJh...oken".
    rows.push_back({std::string(s.key), s.secret ? mask_token(value) : value});
  }
  return rows;
}

Status run_config_view(Tree& tree) {
  Printer p = tree.printer();
  // What the files give: no flag or environment overrides.
  auto loaded = load_config();
  if (!loaded) return p.output_error(loaded.error());
  p.table({"KEY", "VALUE"}, view_rows(*loaded));
  p.colour_line(Colour::Grey, "Config file: " + config_path());
  return {};
}

Status run_config_set(Tree& tree, const ConfigSetOptions& o) {
  Printer p = tree.printer();
  // The file is loaded first only so that an unreadable or unparsable file fails the command
  // before anything is written.
  if (auto loaded = load_config(); !loaded) return p.output_error(loaded.error());
  // Keys match case-insensitively: "OUTPUT" is looked up and reported as "output".
  const std::string key = text::to_lower(o.key);
  const SettingSpec* row = settings_table().find(key);
  // A known key that is not settable gets the same message as an unknown one, with the list of
  // keys that can be set.
  if (row == nullptr || !row->settable) {
    return p.output_error(Error("unknown config key " + cli::value_text::quote(key) +
                                " (valid: " + settings_table().settable_keys() + ")"));
  }
  // The value is stored as typed, not lowercased; "TRUE" is echoed as "TRUE".
  if (auto err = save_config_key(key, o.value)) return p.output_error(*err);
  const std::string shown = row->secret ? mask_token(o.value) : o.value;
  return p.success("Config " + cli::value_text::quote(key) + " set to " + cli::value_text::quote(shown));
}

void add_config_init(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("init", "Create default config file"));
  // Extra arguments are accepted and ignored.
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_config_init(*tree); };
  tree->mark_offline(cmd);
}

void add_config_view(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("view", "Display current configuration"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_config_view(*tree); };
  tree->mark_offline(cmd);
}

void add_config_set(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("set <key> <value>", "Set a configuration value"));
  // Exactly <key> and <value>; args[0] and args[1] below rely on this check.
  cmd.args = cli::exact_args(2);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_config_set(*tree, {.key = args[0], .value = args[1]});
  };
  tree->mark_offline(cmd);
}

}  // namespace

std::unique_ptr<cli::Command> config_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("config", "Manage CLI configuration");
  group->long_help = "Initialize, view, and update CLI configuration.";
  group->add_later([tree](cli::Command& g) {
    add_config_init(g, tree);
    add_config_view(g, tree);
    add_config_set(g, tree);
  });
  return group;
}

}  // namespace rz::mervane
