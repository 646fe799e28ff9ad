#include "mervane/root.h"

#include "cli/tree_root.h"
#include "core/banner.h"
#include "mervane/commands/commands.h"
#include "mervane/tree.h"

namespace rz::mervane {
namespace {

constexpr const char* kBanner = R"art(
 __  __   _____   ____   __     __     _      _   _   _____
|  \/  | | ____| |  _ \  \ \   / /    / \    | \ | | | ____|
| |\/| | |  _|   | |_) |  \ \ / /    / _ \   |  \| | |  _|
| |  | | | |___  |  _ <    \ V /    / ___ \  | |\  | | |___
|_|  |_| |_____| |_| \_\    \_/    /_/   \_\ |_| \_| |_____|)art";

// The pre-run of every command below the root: banner, the store's file,
// then (unless the command is offline) the settings of this run as the
// current settings.
Status pre_run(Tree& tree, const cli::Command& cmd) {
  print_banner(kBanner);
  tree.settings.load();
  if (tree.is_offline(cmd)) return {};
  auto loaded = load_config();
  if (!loaded) {
    tree.current.reset();
    return loaded.error();
  }
  Config config = std::move(*loaded);
  tree.settings.apply_overrides(config);
  tree.current = std::move(config);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> root_command() { return build_root(std::make_shared<Tree>()); }

std::unique_ptr<cli::Command> build_root(const TreePtr& tree) {
  auto root = std::make_unique<cli::Command>(kRootUse, kRootShort);
  root->long_help =
      "Mervane is a CLI for managing and executing agent workflow scripts via the Tavri Cloud API.";
  // Extra words are accepted and ignored: "mervane anything" shows the help.
  root->args = cli::arbitrary_args();
  // No silence marks: failures the tree prints itself carry the "already
  // reported" mark, and every other failure (argument counts, flags, a
  // settings file that cannot be loaded) gets the library's error line and
  // usage like in the other trees.
  tree->settings.add_flags(*root);
  root->run = cli::banner_and_help(kBanner);

  const cli::Command* self = root.get();
  root->persistent_pre_run = [tree, self](cli::Command& cmd, const cli::Args&) -> Status {
    // The root prints its own banner and reads no settings.
    if (&cmd == self) return {};
    return pre_run(*tree, cmd);
  };

  // Runs before every runnable command of the program and only prepares
  // this tree's store. It holds the tree weakly, so a discarded tree's
  // initialiser does nothing.
  cli::on_initialize([weak = std::weak_ptr<Tree>(tree)] {
    if (auto t = weak.lock()) t->settings.initialize();
  });

  root->add_later([tree](cli::Command& r) {
    r.add(script_command(tree));
    r.add(draft_command(tree));
    r.add(version_command(tree));
    r.add(thread_command(tree));
    r.add(env_command(tree));
    r.add(tool_command(tree));
    r.add(config_command(tree));
    r.add(health_command(tree));
    r.add(doctor_command(tree));
  });
  return root;
}

}  // namespace rz::mervane
