#pragma once
// The group "object": the objects of the bucket named by --bucket; the
// upload streams the file straight to the object's address.
#include <memory>

#include "cli/command.h"
#include "qorb/tree.h"

namespace rz::qorb {

std::unique_ptr<cli::Command> object_command(const TreePtr& tree);

}  // namespace rz::qorb
