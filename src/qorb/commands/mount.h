#pragma once
// The mount commands of the storage tree.
#include <memory>

#include "cli/command.h"
#include "qorb/tree.h"

namespace rz::qorb {

// The hidden `mount-daemon`: the process that serves one mount.
std::unique_ptr<cli::Command> mount_daemon_command(const TreePtr& tree);

}  // namespace rz::qorb
