#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> build_command(const TreePtr&) {
  return std::make_unique<cli::Command>("build", "Remote image building");
}

}  // namespace rz::furnel
