#pragma once
// The command groups and leaves of the workflow tree, in the order the root
// attaches them. Each builder returns its command with every sub-command it
// has so far; a command that must not load settings before it runs is
// marked with tree->mark_offline(cmd).
#include <functional>
#include <memory>

#include "cli/command.h"
#include "mervane/tree.h"

namespace rz::mervane {

// Replaces a leaf's run step in parse tables: receives the options the
// command line produced, instead of running the command.
template <class Options>
using RunHook = std::function<Status(const Options&)>;

std::unique_ptr<cli::Command> script_command(const TreePtr& tree);
std::unique_ptr<cli::Command> draft_command(const TreePtr& tree);
std::unique_ptr<cli::Command> version_command(const TreePtr& tree);
std::unique_ptr<cli::Command> thread_command(const TreePtr& tree);
std::unique_ptr<cli::Command> env_command(const TreePtr& tree);
std::unique_ptr<cli::Command> tool_command(const TreePtr& tree);
std::unique_ptr<cli::Command> config_command(const TreePtr& tree);
std::unique_ptr<cli::Command> health_command(const TreePtr& tree);

}  // namespace rz::mervane
