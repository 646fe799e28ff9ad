#pragma once
// The group "ingest" (alias "rule") of the storage tree: a bucket's ingest
// rules, its ingest jobs, and discovery and ingestion started by hand.
#include <memory>

#include "cli/command.h"
#include "qorb/tree.h"

namespace rz::qorb {

std::unique_ptr<cli::Command> ingest_command(const TreePtr& tree);

}  // namespace rz::qorb
