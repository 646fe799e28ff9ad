#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> app_command(const TreePtr&) {
  auto group = std::make_unique<cli::Command>("app", "Manage apps");
  group->aliases = {"function", "fn"};
  return group;
}

}  // namespace rz::furnel
