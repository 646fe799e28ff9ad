#include "furnel/root.h"

#include "cli/tree_root.h"
#include "core/banner.h"
#include "furnel/commands/commands.h"
#include "furnel/tree.h"

namespace rz::furnel {
namespace {

constexpr const char* kBanner = R"(
 _____ _   _ ____  _   _ _____ _
|  ___| | | |  _ \| \ | | ____| |
| |_  | | | | |_) |  \| |  _| | |
|  _| | |_| |  _ <| |\  | |___| |___
|_|    \___/|_| \_\_| \_|_____|_____|)";

constexpr const char* kLongHelp =
    "Furnel CLI - Serverless apps made simple.\n"
    "\n"
    "Workflow:\n"
    "  furnel app create myfunc --runtime rust --rust-target native\n"
    "  furnel draft save org:myfunc --code ./src\n"
    "  furnel draft compile org:myfunc\n"
    "  furnel draft publish org:myfunc\n"
    "  furnel invoke org:myfunc --payload '{\"name\":\"world\"}'\n"
    "  furnel execution get <execution-id>";

}  // namespace

std::unique_ptr<cli::Command> root_command() { return build_root(std::make_shared<Tree>()); }

std::unique_ptr<cli::Command> build_root(const TreePtr& tree) {
  auto root = std::make_unique<cli::Command>(kRootUse, kRootShort);
  root->long_help = kLongHelp;
  // Extra words are accepted and ignored: "furnel anything" shows the help.
  root->args = cli::arbitrary_args();
  // No silence marks: a failure the tree reports itself carries the "already
  // reported" mark, and every other failure (an unknown flag on "furnel"
  // included) gets the library's error line and usage, as in every tree.
  tree->settings.add_flags(*root);

  root->run = cli::banner_and_help(kBanner);

  cli::Command* self = root.get();
  root->persistent_pre_run = [tree, self](cli::Command& cmd, const cli::Args&) -> Status {
    // The root prints its own banner and reads no settings.
    if (&cmd == self) return {};
    print_banner(kBanner);
    if (!cmd.is_help_command()) tree->settings.load();
    return {};
  };

  // The initialiser runs before every runnable command of the program; it
  // only prepares where this tree's settings come from. It holds the tree
  // weakly, so a discarded tree's initialiser does nothing.
  cli::on_initialize([weak = std::weak_ptr<Tree>(tree)] {
    if (auto t = weak.lock()) t->settings.initialize();
  });

  root->add_later([tree](cli::Command& r) {
    r.add(app_command(tree));
    r.add(draft_command(tree));
    r.add(version_command(tree));
    r.add(execution_command(tree));
    r.add(secret_command(tree));
    r.add(build_command(tree));
    r.add(models_command(tree));
    r.add(invoke_command(tree));
    r.add(config_command(tree));
  });
  return root;
}

}  // namespace rz::furnel
