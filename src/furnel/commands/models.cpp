#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> models_command(const TreePtr&) {
  auto group = std::make_unique<cli::Command>("models", "Manage and interact with AI models");
  group->aliases = {"model"};
  return group;
}

}  // namespace rz::furnel
