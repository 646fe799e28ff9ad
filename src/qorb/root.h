#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::qorb {

// The tree's root command "qorb", fully built with its sub-commands. Registers
// the tree's settings initialiser (if any) with the command library.
std::unique_ptr<cli::Command> root_command();

// The root's use line and short help, which the program's help lists
// without building the tree.
inline constexpr const char* kRootUse = "qorb";
inline constexpr const char* kRootShort = "Qorb is the CLI for Tavri Ostrell";

}  // namespace rz::qorb
