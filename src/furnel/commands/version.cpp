#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> version_command(const TreePtr&) {
  auto group = std::make_unique<cli::Command>("version", "Manage app versions");
  // Unlike the other groups it has a handler, so the tree's pre-run step
  // prints the banner before the group's help.
  group->args = cli::arbitrary_args();
  group->run = [](cli::Command& cmd, const cli::Args&) -> Status {
    cmd.out()(cmd.help_text());
    return {};
  };
  return group;
}

}  // namespace rz::furnel
