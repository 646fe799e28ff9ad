#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> invoke_command(const TreePtr&) {
  auto cmd = std::make_unique<cli::Command>("invoke <id>", "Invoke an app");
  cmd->aliases = {"call"};
  cmd->args = cli::exact_args(1);
  return cmd;
}

}  // namespace rz::furnel
