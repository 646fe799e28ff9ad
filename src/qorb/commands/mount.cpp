#include "qorb/commands/mount.h"

#include "core/output.h"
#include "qorb/mount/daemon.h"

namespace rz::qorb {
namespace {

struct MountDaemonOptions {
  std::string bucket;
  std::string mount_path;
  std::string type;
};

// Serves the mount for as long as it lives. Its lines go straight to the
// inherited standard output: a daemon's output must not wait in a capture
// for an end of run that comes only with the mount's end.
Status run_mount_daemon(Tree& tree, const MountDaemonOptions& o) {
  out::write_real("");  // stops the spinner, if one was started
  auto access = mount::settings_access(tree.settings);
  return mount::start_mount(*access, o.bucket, o.mount_path, o.type);
}

}  // namespace

std::unique_ptr<cli::Command> mount_daemon_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("mount-daemon [bucket] [mount-path] [type]", "");
  cmd->hidden = true;
  cmd->args = cli::exact_args(3);
  cmd->run = [tree](cli::Command&, const cli::Args& args) -> Status {
    return run_mount_daemon(*tree, {.bucket = args[0], .mount_path = args[1], .type = args[2]});
  };
  return cmd;
}

}  // namespace rz::qorb
