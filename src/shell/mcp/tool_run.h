#pragma once
// One tool call's run of the command tree, isolated from the protocol
// stream, from the server and from the calls before it.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "shell/mcp/protocol.h"

namespace rz::shell::mcp {

// Runs the command line `words` (without the program name) through
// root.rerun, which resets every flag of the tree and runs the settings
// initialisers, so nothing of an earlier call carries over. Around the run:
//  - one run at a time in the whole process (a process-wide lock), in the
//    order the lock is granted;
//  - `before_run` first (the token refresh); its failures are ignored;
//  - everything the run writes to standard output is captured, its writes
//    meant for the real standard output included;
//  - exit_process inside the run unwinds back here instead of ending the
//    process; so does any exception.
// The result: on success the captured output, or "Command executed
// successfully." when there is none; on failure an error result holding the
// error's text, a newline and the captured output. Standard input and
// output descriptors are the caller's business (the server points them away
// from the protocol stream for its whole life).
ToolResult run_tool(cli::Command& root, const std::vector<std::string>& words,
                    const std::function<void()>& before_run = nullptr);

// The handler of the tool for the command at `path` ("furnel app list").
ToolHandler make_tool_handler(cli::Command& root, std::string path, std::function<void()> before_run);

// True when the stored login (the unified configuration document) holds an
// access token expiry at or before now + `margin`. No document, no expiry
// or an unreadable one: false.
bool token_expires_within(std::chrono::seconds margin, std::time_t now = std::time(nullptr));

// The refresh before a tool run: the shell's silent token refresh, when the
// stored token expires within a minute. A server that runs for hours keeps
// working past one token lifetime, and calls in between cost no request.
void refresh_token_if_expiring();

}  // namespace rz::shell::mcp
