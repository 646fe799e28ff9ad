#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> execution_command(const TreePtr&) {
  auto group = std::make_unique<cli::Command>("execution", "Track and inspect executions");
  group->aliases = {"exec"};
  return group;
}

}  // namespace rz::furnel
