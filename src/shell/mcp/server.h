#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::shell::mcp {

// The "mcp" command: serves every visible runnable command of the tree
// under the root as an MCP tool over standard input and output.
std::unique_ptr<cli::Command> mcp_command();

}  // namespace rz::shell::mcp
