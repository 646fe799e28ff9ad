#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::furnel {

// The tree's root command "furnel", fully built with its sub-commands. Registers
// the tree's settings initialiser (if any) with the command library.
std::unique_ptr<cli::Command> root_command();

// The root's use line and short help, which the program's help lists
// without building the tree.
inline constexpr const char* kRootUse = "furnel";
inline constexpr const char* kRootShort = "CLI for Tavri Furnel serverless platform";

}  // namespace rz::furnel
