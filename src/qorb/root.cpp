#include "qorb/root.h"

#include "cli/tree_root.h"

namespace rz::qorb {
namespace {

constexpr const char* kBanner = R"art(
  ___     ___    ____    ____
 / _ \   / _ \  |  _ \  | __ )
| | | | | | | | | |_) | |  _ \
| |_| | | |_| | |  _ <  | |_) |
 \__\_\  \___/  |_| \_\ |____/)art";

}  // namespace

std::unique_ptr<cli::Command> root_command() {
  auto root = std::make_unique<cli::Command>("qorb", "Qorb is the CLI for Tavri Ostrell");
  root->persistent_flags().add_string("output", 'o', "table", "Output format");
  root->run = cli::banner_and_help(kBanner);
  root->persistent_pre_run = cli::banner_below(root.get(), kBanner);
  return root;
}

}  // namespace rz::qorb
