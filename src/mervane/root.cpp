#include "mervane/root.h"

#include "cli/tree_root.h"

namespace rz::mervane {
namespace {

constexpr const char* kBanner = R"art(
 __  __   _____   ____   __     __     _      _   _   _____
|  \/  | | ____| |  _ \  \ \   / /    / \    | \ | | | ____|
| |\/| | |  _|   | |_) |  \ \ / /    / _ \   |  \| | |  _|
| |  | | | |___  |  _ <    \ V /    / ___ \  | |\  | | |___
|_|  |_| |_____| |_| \_\    \_/    /_/   \_\ |_| \_| |_____|)art";

}  // namespace

std::unique_ptr<cli::Command> root_command() {
  auto root = std::make_unique<cli::Command>("mervane", "Mervane CLI — agent workflow orchestrator");
  root->long_help =
      "Mervane is a CLI for managing and executing agent workflow scripts via the Tavri Cloud API.";
  root->persistent_flags().add_string("output", 'o', "", "output format: table, json, yaml, wide");
  // No silence marks: failures the tree prints itself carry the "already
  // reported" mark, and every other failure (argument counts, flags) gets the
  // library's error line and usage like in the other trees.
  root->run = cli::banner_and_help(kBanner);
  root->persistent_pre_run = cli::banner_below(root.get(), kBanner);
  return root;
}

}  // namespace rz::mervane
