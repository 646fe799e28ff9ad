#include "shell/mcp/server.h"

namespace rz::shell::mcp {

// Placeholder until the MCP server lands.
std::unique_ptr<cli::Command> mcp_command() {
  return std::make_unique<cli::Command>("mcp", "Start the Model Context Protocol (MCP) server");
}

}  // namespace rz::shell::mcp
