#pragma once
// The command groups of the compute tree, in the order the root attaches
// them. Each builder returns its group with every command it has so far.
#include <memory>

#include "cli/command.h"
#include "furnel/tree.h"

namespace rz::furnel {

std::unique_ptr<cli::Command> app_command(const TreePtr& tree);
std::unique_ptr<cli::Command> draft_command(const TreePtr& tree);
std::unique_ptr<cli::Command> version_command(const TreePtr& tree);
std::unique_ptr<cli::Command> execution_command(const TreePtr& tree);
std::unique_ptr<cli::Command> secret_command(const TreePtr& tree);
std::unique_ptr<cli::Command> build_command(const TreePtr& tree);
std::unique_ptr<cli::Command> models_command(const TreePtr& tree);
std::unique_ptr<cli::Command> invoke_command(const TreePtr& tree);
std::unique_ptr<cli::Command> config_command(const TreePtr& tree);

}  // namespace rz::furnel
