/*
 * Assembles the tree's root command. It accepts stray words, registers the settings flags, and
 * shows the banner with help when run bare and before each sub-command. Every sub-command is
 * attached through add_later with one shared Tree. The settings initialiser is registered with the
 * command library and reaches the tree only through a weak pointer.
 */
#include "qorb/root.h"

#include "cli/tree_root.h"
#include "qorb/commands/bucket.h"
#include "qorb/commands/ingest.h"
#include "qorb/commands/mount.h"
#include "qorb/commands/object.h"
#include "qorb/commands/pipeline.h"
#include "qorb/commands/source.h"
#include "qorb/commands/table.h"
#include "qorb/commands/vector.h"
#include "qorb/tree.h"

namespace rz::qorb {
namespace {

constexpr const char* kBanner = R"art(
  ___     ___    ____    ____
 / _ \   / _ \  |  _ \  | __ )
| | | | | | | | | |_) | |  _ \
| |_| | | |_| | |  _ <  | |_) |
 \__\_\  \___/  |_| \_\ |____/)art";

constexpr const char* kHealthLine =
    "Health check command no longer supported directly via gRPC (Use ping endpoint via proxy).\n";

// Any arguments are accepted and ignored; the command prints a fixed line and contacts no server.
std::unique_ptr<cli::Command> health_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("health", "Check the health of the Qorb API server");
  cmd->args = cli::arbitrary_args();
  // Captures the shared tree by value, so the command keeps it alive while the command exists.
  cmd->run = [tree](cli::Command&, const cli::Args&) -> Status {
    tree->printer().text(kHealthLine);
    return {};
  };
  return cmd;
}

}  // namespace

// Each call makes a fresh Tree, so two roots share no settings.
std::unique_ptr<cli::Command> root_command() { return build_root(std::make_shared<Tree>()); }

std::unique_ptr<cli::Command> build_root(const TreePtr& tree) {
  auto root = std::make_unique<cli::Command>(kRootUse, kRootShort);
  // Extra words naming no sub-command show the banner and the help.
  root->args = cli::arbitrary_args();
  tree->settings.add_flags(*root);
  root->run = cli::banner_and_help(kBanner);
  root->persistent_pre_run = cli::banner_below(root.get(), kBanner);

  // Runs before the argument check of every runnable command of the
  // program; holds the tree weakly, so a discarded tree's initialiser does
  // nothing.
  cli::on_initialize([weak = std::weak_ptr<Tree>(tree)] {
    if (auto t = weak.lock()) t->settings.initialize();
  });

  // All fifteen sub-commands receive the same tree, so they share its settings and printer.
  root->add_later([tree](cli::Command& r) {
    r.add(bucket_command(tree));
    r.add(health_command(tree));
    r.add(object_command(tree));
    r.add(source_command(tree));
    r.add(credential_command(tree));
    r.add(ingest_command(tree));
    r.add(pipeline_command(tree));
    r.add(template_command(tree));
    r.add(engine_command(tree));
    r.add(table_command(tree));
    r.add(search_command(tree));
    r.add(vector_command(tree));
    r.add(mount_command(tree));
    r.add(unmount_command(tree));
    r.add(mount_daemon_command(tree));
  });
  return root;
}

}  // namespace rz::qorb
