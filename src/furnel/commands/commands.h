#pragma once
// The command groups of the compute tree, in the order the root attaches
// them. Each builder returns its group with every command it has so far.
#include <functional>
#include <memory>

#include "cli/command.h"
#include "furnel/tree.h"

namespace rz::furnel {

// Replaces a leaf's run step in parse tables: receives the options the
// command line produced, instead of running the command.
template <class Options>
using RunHook = std::function<Status(const Options&)>;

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
