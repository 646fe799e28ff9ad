#pragma once
// The mount commands of the storage tree.
#include <memory>

#include "cli/command.h"
#include "qorb/tree.h"

namespace rz::qorb {

// `mount` with its sub-command `list`: starts a daemon and registers it.
std::unique_ptr<cli::Command> mount_command(const TreePtr& tree);
// `unmount`: stops a registered mount and forgets it.
std::unique_ptr<cli::Command> unmount_command(const TreePtr& tree);
// The hidden `mount-daemon`: the process that serves one mount.
std::unique_ptr<cli::Command> mount_daemon_command(const TreePtr& tree);

}  // namespace rz::qorb
