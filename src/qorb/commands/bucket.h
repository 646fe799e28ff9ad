#pragma once
// The group "bucket": buckets, and each bucket's policy and CORS
// configuration.
#include <memory>

#include "cli/command.h"
#include "qorb/tree.h"

namespace rz::qorb {

std::unique_ptr<cli::Command> bucket_command(const TreePtr& tree);

}  // namespace rz::qorb
