#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> secret_command(const TreePtr&) {
  return std::make_unique<cli::Command>("secret", "Manage named secrets");
}

}  // namespace rz::furnel
