#include "furnel/commands/commands.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> draft_command(const TreePtr&) {
  return std::make_unique<cli::Command>("draft", "Draft workflow: save, compile, publish, test");
}

}  // namespace rz::furnel
