#include "qorb/root.h"

#include "core/banner.h"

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

}  // namespace rz::qorb
