#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::lumbra {

// The tree's root command "lumbra", fully built with its sub-commands. Registers
// the tree's settings initialiser (if any) with the command library.
std::unique_ptr<cli::Command> root_command();

// The root's use line and short help, which the program's help lists
// without building the tree.
inline constexpr const char* kRootUse = "lumbra";
inline constexpr const char* kRootShort =
    "lumbra CLI - Administration tool for custom Milvus-backed vector databases";

}  // namespace rz::lumbra
