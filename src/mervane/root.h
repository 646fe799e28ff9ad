#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::mervane {

// The tree's root command "mervane", fully built with its sub-commands. Registers
// the tree's settings initialiser (if any) with the command library.
std::unique_ptr<cli::Command> root_command();

}  // namespace rz::mervane
