/*
 * Builds the lumbra root command around one shared Tree. The tree's settings declare their flags
 * on the root, and the root's run and persistent pre-run come from the cli banner helpers given
 * kBanner. The command groups are attached later in a fixed order, and each group receives the
 * same tree pointer, so every handler reads the settings that this root's flags were bound to.
 */
#include "lumbra/root.h"

#include "cli/tree_root.h"
#include "lumbra/commands/commands.h"
#include "lumbra/tree.h"

namespace rz::lumbra {
namespace {

constexpr const char* kBanner = R"art(
 _       _   _   __  __   ____    ____       _
| |     | | | | |  \/  | | __ )  |  _ \     / \
| |     | | | | | |\/| | |  _ \  | |_) |   / _ \
| |___  | |_| | | |  | | | |_) | |  _ <   / ___ \
|_____|  \___/  |_|  |_| |____/  |_| \_\ /_/   \_\)art";

}  // namespace

// Each call makes a fresh Tree, so two roots built this way share no settings or store.
std::unique_ptr<cli::Command> root_command() { return build_root(std::make_shared<Tree>()); }

std::unique_ptr<cli::Command> build_root(const TreePtr& tree) {
  auto root = std::make_unique<cli::Command>(kRootUse, kRootShort);
  root->long_help =
      "lumbra CLI is an administration tool for managing tavri's custom horizontal\n"
      "Milvus-backed vector databases.\n"
      "\n"
      "It provides functionality to create and manage databases, collections,\n"
      "and indexes, as well as commands to insert and search vector and scalar data.";
  tree->settings.add_flags(*root);
  root->flags().add_bool("toggle", 't', false, "Help message for toggle");
  root->run = cli::banner_and_help(kBanner);
  root->persistent_pre_run = cli::banner_below(root.get(), kBanner);

  // The groups come first; status and version after them.
  root->add_later([tree](cli::Command& r) {
    add_collection(r, tree);
    add_data(r, tree);
    add_db(r, tree);
    add_index(r, tree);
    add_status(r, tree);
    add_version(r, tree);
  });
  return root;
}

}  // namespace rz::lumbra
