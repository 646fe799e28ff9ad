#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::qorb {

// The tree's root command "qorb", fully built with its sub-commands. Registers
// the tree's settings initialiser (if any) with the command library.
std::unique_ptr<cli::Command> root_command();

}  // namespace rz::qorb
