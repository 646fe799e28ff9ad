/*
 * Builds the config command group, whose view, set and init leaves each capture the shared tree
 * and forward to a run function that prints through the tree's printer. View prints the settings'
 * view. Set saves one key through the settings and echoes it, masking secret values. Init writes a
 * starter document only when no file exists yet. The leaves are attached through add_later, so
 * they join the group when that callback runs rather than when config_command returns.
 */
#include "core/files.h"
#include "core/text.h"
#include "core/unified_config.h"
#include "core/yaml_util.h"
#include "furnel/commands/commands.h"

namespace rz::furnel {
namespace {

struct ConfigSetOptions {  // only what the command line said; rebuilt every run
  std::string key;         // [key]
  std::string value;       // [value]
};

Status run_config_view(Tree& tree) {
  Printer p = tree.printer();
  return p.output_success(tree.settings.view());
}

Status run_config_set(Tree& tree, const ConfigSetOptions& o) {
  Printer p = tree.printer();
  // A failed write comes back already reported; a bad key goes to the
  // command library, which adds the usage text.
  if (Status st = tree.settings.save_to_config(o.key, o.value)) return st;
  // The save has already accepted the key, but a key missing from the table is still treated as
  // not secret rather than dereferenced.
  const SettingSpec* row = settings_table().find(o.key);
  const bool secret = row != nullptr && row->secret;
  // A secret value is shown masked; for example, token abcdefghijkl prints as abcd...ijkl.
  return p.success("Set " + o.key + " = " + (secret ? text::mask_token(o.value) : o.value));
}

Status run_config_init(Tree& tree) {
  Printer p = tree.printer();
  auto dir = ensure_config_dir();
  if (!dir) return Error::wrap("failed to create config directory: ", dir.error());
  const std::string path = *dir + "/config.yaml";
  // Decided under the document's lock, so that a login or another init
  // that just wrote the file is never overwritten by the starter document.
  bool exists = false;
  // The result holds an error only when the locked update fails, so a non-empty result is reported
  // as a write failure.
  auto created = unified::update_document(
      path,
      [&](unified::Document& doc) -> Result<unified::Edit> {
        exists = files::exists(path, files::Links::Follow);
        if (exists) return unified::Edit::Keep;
        doc.state = unified::FileState::Missing;  // a dangling link is written through
        doc.root = yaml::mapping();
        doc.root["api_endpoint"] = yaml::text(default_endpoint());
        doc.root["output"] = yaml::text("json");
        return unified::Edit::Write;
      },
      {.dirs = unified::DirPolicy::MustExist});
  if (created) return Error::wrap("failed to write config: ", *created);
  // exists is set only inside the callback, so it reflects the check made under the lock. An
  // existing file gives an info line and a success status, not an error.
  if (exists) {
    p.info("Configuration file already exists at " + path);
    return {};
  }
  return p.success("Configuration file created at " + path);
}

void add_config_view(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("view", "View current configuration"));
  // View and init accept any positional words and ignore them.
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_config_view(*tree); };
}

void add_config_set(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("set [key] [value]", "Set a configuration value"));
  cmd.example =
      "  furnel config set api_endpoint api.tavri.cloud:443\n"
      "  furnel config set token your-token-here\n"
      "  furnel config set output json";
  // A wrong word count fails before run_config_set is reached, so args[0] and args[1] are always
  // present there.
  cmd.args = cli::exact_args(2);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_config_set(*tree, {.key = args[0], .value = args[1]});
  };
}

void add_config_init(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("init", "Initialize configuration file"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_config_init(*tree); };
}

}  // namespace

std::unique_ptr<cli::Command> config_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("config", "Manage CLI configuration");
  group->long_help = "View and modify the CLI configuration stored in ~/.furnel/config.yaml";
  group->add_later([tree](cli::Command& g) {
    add_config_view(g, tree);
    add_config_set(g, tree);
    add_config_init(g, tree);
  });
  return group;
}

}  // namespace rz::furnel
