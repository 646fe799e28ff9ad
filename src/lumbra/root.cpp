#include "lumbra/root.h"

#include "core/banner.h"

namespace rz::lumbra {
namespace {

constexpr const char* kBanner = R"art(
 _       _   _   __  __   ____    ____       _
| |     | | | | |  \/  | | __ )  |  _ \     / \
| |     | | | | | |\/| | |  _ \  | |_) |   / _ \
| |___  | |_| | | |  | | | |_) | |  _ <   / ___ \
|_____|  \___/  |_|  |_| |____/  |_| \_\ /_/   \_\)art";

}  // namespace

std::unique_ptr<cli::Command> root_command() {
  auto root = std::make_unique<cli::Command>(
      "lumbra", "lumbra CLI - Administration tool for custom Milvus-backed vector databases");
  root->long_help =
      "lumbra CLI is an administration tool for managing tavri's custom horizontal\n"
      "Milvus-backed vector databases.\n"
      "\n"
      "It provides functionality to create and manage databases, collections,\n"
      "and indexes, as well as commands to insert and search vector and scalar data.";
  root->persistent_flags().add_string("output", 'o', "table", "Output format: json, table");
  root->flags().add_bool("toggle", 't', false, "Help message for toggle");
  // The root prints the banner and its help; words naming no sub-command
  // land here too.
  root->run = [](cli::Command& cmd, const cli::Args&) -> Status {
    print_banner(kBanner);
    cmd.out()(cmd.help_text());
    return {};
  };
  // Every command below the root shows the banner first; the root's own
  // handler prints it itself.
  root->persistent_pre_run = [self = root.get()](cli::Command& cmd, const cli::Args&) -> Status {
    if (&cmd == self) return {};
    print_banner(kBanner);
    return {};
  };
  return root;
}

}  // namespace rz::lumbra
