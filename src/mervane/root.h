#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::mervane {

// The tree's root command "mervane", fully built with its sub-commands. Registers
// the tree's settings initialiser (if any) with the command library.
std::unique_ptr<cli::Command> root_command();

// The root's use line and short help, which the program's help lists
// without building the tree.
inline constexpr const char* kRootUse = "mervane";
inline constexpr const char* kRootShort = "Mervane CLI — agent workflow orchestrator";

}  // namespace rz::mervane
