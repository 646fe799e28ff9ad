#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::lumbra {

// The tree's root command "lumbra", fully built with its sub-commands. Registers
// the tree's settings initialiser (if any) with the command library.
std::unique_ptr<cli::Command> root_command();

}  // namespace rz::lumbra
