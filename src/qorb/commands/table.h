#pragma once
// The table engine group ("qorb engine") and the table group ("qorb table")
// of the storage tree: every leaf is one call of the table service.
#include <memory>

#include "cli/command.h"
#include "qorb/tree.h"

namespace rz::qorb {

std::unique_ptr<cli::Command> engine_command(const TreePtr& tree);
std::unique_ptr<cli::Command> table_command(const TreePtr& tree);

}  // namespace rz::qorb
