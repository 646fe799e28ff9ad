#pragma once
// The "mcp" command: serves every visible runnable command of the tree as an
// MCP tool over standard input and output.
#include <functional>
#include <memory>

#include "cli/command.h"
#include "shell/mcp/protocol.h"

namespace rz::shell::mcp {

// The "mcp" command. Its handler serves until the input ends or SIGINT or
// SIGTERM arrives, then ends the process with status 0 (exit_process; a
// serving error is reported on standard error as "MCP Server error: <text>")
// without returning through the command tree, which a tool call left running
// may still be using.
std::unique_ptr<cli::Command> mcp_command();

// The server "tavri-cli-mcp" 1.0.0 with one tool per command that
// collect_tools finds below `root`, each running its command in `root`
// (run_tool) after `before_run`. The tool list is fixed from here on.
std::shared_ptr<Protocol> make_protocol(cli::Command& root, std::function<void()> before_run);

// Serves `root`'s tools over the process's standard input and its real
// standard output (rz::out::real_stdout_fd). While serving, descriptor 0 is
// /dev/null and descriptor 1 is standard error, so that nothing a command
// does can read from or write into the protocol stream. A client that hangs
// up fails the reply's write with EPIPE, not the process: the program's
// entry ignores SIGPIPE, and the replies are sent with MSG_NOSIGNAL where
// the stream is a socket. At the end the protocol stream is closed: its
// descriptor is pointed at /dev/null. Returns the serving error, if any.
Status serve_stdio(cli::Command& root);

}  // namespace rz::shell::mcp
