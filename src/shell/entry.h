#pragma once
// Program entry. main() hands argv here; the process ends inside.
#include <functional>
#include <memory>

#include "cli/command.h"

namespace rz::shell {

// Attaches extra children to the root after the standard ones (the test
// binary's fixture tree); null in the release binary.
using RootExtension = std::function<void(cli::Command& root)>;

// Builds the root command "ruridez-evu" with its children in attach order.
std::unique_ptr<cli::Command> build_root(const RootExtension& extend = nullptr);

// Whether the stored login is refreshed before running `args` (the command
// line without the program name): only when there is a first argument and it
// is neither exactly "login" nor exactly "auth".
bool refresh_wanted(const cli::Args& args);

// Execute: stop handling, refresh, spinner, capture, run, write the output,
// exit.
[[noreturn]] void main(int argc, char** argv, const RootExtension& extend = nullptr);

}  // namespace rz::shell
