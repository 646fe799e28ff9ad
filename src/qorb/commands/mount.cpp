#include "qorb/commands/mount.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/exit.h"
#include "core/files.h"
#include "core/process.h"
#include "qorb/mount/daemon.h"
#include "qorb/mount/registry.h"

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
  Printer::daemon_line("");  // stops the spinner, if one was started
  // The interrupt from `unmount` ends the daemon by itself, at once: there
  // is nothing captured to write, and the mount is detached after it.
  restore_stop_signals();
  auto access = mount::settings_access(tree.settings);
  return mount::start_mount(*access, o.bucket, o.mount_path, o.type);
}

struct MountOptions {
  std::string bucket;
  std::string mount_path;  // as typed
  std::string type;        // as typed; only the daemon judges it
};

struct UnmountOptions {
  std::string mount_path;  // as typed
};

// The program's own file, which serves a mount as its daemon.
Result<std::string> own_executable(const Tree& tree) {
  if (!tree.mount_program.empty()) return tree.mount_program;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
    return Error(std::string("readlink /proc/self/exe: ") + std::strerror(n < 0 ? errno : ENAMETOOLONG));
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Starts the daemon and returns its pid without waiting: streams on the null
// device, our process group, default signal dispositions and an empty mask
// (so an interrupt from `unmount` ends it even when `mount` ran under nohup).
// "--" keeps a bucket or path beginning with "-" from reading as a flag.
Result<pid_t> start_daemon(const std::string& exe, const MountOptions& o) {
  return proc::spawn({exe, "qorb", "mount-daemon", "--", o.bucket, o.mount_path, o.type},
                     {.in = proc::Stream::DevNull,
                      .out = proc::Stream::DevNull,
                      .err = proc::Stream::DevNull,
                      .search_path = false});
}

Status make_mount_point(const std::string& path) {
  if (path.empty()) return Error("mkdir : No such file or directory");
  return files::ensure_dir(path, 0755);
}

// Runs `argv` with every stream on the null device and waits; whether it
// could start and how it ended do not matter to the caller.
void run_quietly(const std::vector<std::string>& argv) {
  auto pid = proc::spawn(
      argv, {.in = proc::Stream::DevNull, .out = proc::Stream::DevNull, .err = proc::Stream::DevNull});
  if (pid) (void)proc::wait(*pid);
}

// Interrupts the entry's daemon, but only a process that is that daemon: a
// dead daemon's pid may belong to anything by now, and a pid of 0 or -1
// would signal our own process group or every process of the user.
void interrupt_daemon(const Tree& tree, const mount::MountInfo& entry) {
  auto exe = own_executable(tree);
  if (!exe || !mount::is_mount_daemon(entry, *exe)) return;
  (void)::kill(static_cast<pid_t>(entry.pid), SIGINT);
}

// Detaches the file system. The programs run as root, so they only ever get
// an absolute path, never a value that could read as one of their options.
void unmount_file_system(const mount::MountInfo& entry) {
  const std::string& path = entry.mount_path;
  if (path.empty() || path[0] != '/') return;
  if (entry.type == "nfs") {
    run_quietly({"sudo", "-n", "umount", "-f", path});
    run_quietly({"sudo", "-n", "umount", "-l", path});
  } else {
    run_quietly({"fusermount", "-uz", path});
  }
}

// Ends a daemon that was started but could not be registered, and detaches
// whatever it mounted already, so that nothing is left that `unmount` could
// not find. Still our child and not yet waited for, its pid cannot have
// passed to another process.
void undo_start(pid_t pid, const mount::MountInfo& entry) {
  (void)::kill(pid, SIGKILL);
  (void)proc::wait(pid);
  unmount_file_system(entry);
}

// `mount`, `mount list` and `unmount`: unlike the tree's other commands
// they return their failures unreported, and the command library prints
// "Error: <text>", the command's usage and a blank line on standard error
// as for a wrong command line; the process ends with status 1.

Status run_mount(const Tree& tree, const MountOptions& o) {
  Printer p = tree.printer();
  p.text("Mounting bucket '" + o.bucket + "' to '" + o.mount_path + "' using " + o.type + "...\n");
  if (auto err = make_mount_point(o.mount_path)) return Error::wrap("failed to create mount point: ", *err);
  auto exe = own_executable(tree);
  if (!exe) return Error::wrap("failed to get executable: ", exe.error());
  auto registry = mount::Registry::open();
  if (!registry) return Error::wrap("failed to init mount registry: ", registry.error());
  // The daemon starts with the registry locked and read, so that a mount
  // that could not be registered (the lock held elsewhere, a broken file)
  // starts none.
  std::optional<pid_t> started;
  Status not_started;
  auto failed = registry->register_mount(
      o.bucket, o.mount_path, o.type,
      [&]() -> Result<int64_t> {
        auto pid = start_daemon(*exe, o);
        if (!pid) {
          not_started = Error::wrap("failed to start daemon: ", pid.error());
          return *not_started;
        }
        started = *pid;
        return int64_t{*pid};
      },
      tree.seams.now());
  if (not_started) return *not_started;
  if (failed) {
    if (started) {
      undo_start(*started,
                 {.bucket = o.bucket, .mount_path = mount::absolute_path(o.mount_path), .type = o.type});
    }
    return Error::wrap("failed to register mount: ", *failed);
  }
  p.text("Mount registered locally.\n");
  return {};
}

Status run_unmount(const Tree& tree, const UnmountOptions& o) {
  Printer p = tree.printer();
  p.text("Unmounting '" + o.mount_path + "'...\n");
  auto registry = mount::Registry::open();
  if (!registry) return registry.error();
  auto entry = registry->get(o.mount_path);
  if (!entry) return entry.error();
  p.text("Terminating daemon PID " + std::to_string(entry->pid) + " for bucket " + entry->bucket + "...\n");
  interrupt_daemon(tree, *entry);
  unmount_file_system(*entry);
  if (auto err = registry->unregister(o.mount_path)) return *err;
  p.text("Cleanly unregistered mount.\n");
  return {};
}

Status run_mount_list(const Tree& tree) {
  Printer p = tree.printer();
  auto registry = mount::Registry::open();
  if (!registry) return registry.error();
  auto entries = registry->list();
  if (!entries) return entries.error();
  std::string text = "Active Mounts (" + std::to_string(entries->size()) + "):\n";
  for (const auto& e : *entries) {
    text += "- " + e.mount_path + " (Bucket: " + e.bucket + ", PID: " + std::to_string(e.pid) +
            ", Type: " + e.type + ")\n";
  }
  p.text(text);
  return {};
}

void add_mount_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List all active Qorb mounts"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) -> Status { return run_mount_list(*tree); };
}

}  // namespace

std::unique_ptr<cli::Command> mount_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("mount [bucket] [mount-path]",
                                            "Mount a Qorb bucket as a local file system");
  cmd->long_help =
      "Mounts a remote Qorb bucket using FUSE (or NFS) so you can interact with S3 objects via the local "
      "filesystem.";
  cmd->args = cli::exact_args(2);
  const cli::Flag& type = cmd->flags().add_string("type", 0, "fuse", "Mount type (fuse or nfs)");
  cmd->run = [tree, &type](cli::Command&, const cli::Args& args) -> Status {
    return run_mount(*tree, {.bucket = args[0], .mount_path = args[1], .type = type.as_string()});
  };
  add_mount_list(*cmd, tree);
  return cmd;
}

std::unique_ptr<cli::Command> unmount_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("unmount [mount-path]", "Unmount a Qorb bucket");
  cmd->long_help = "Gracefully disconnects a previously mounted Qorb bucket.";
  cmd->args = cli::exact_args(1);
  cmd->run = [tree](cli::Command&, const cli::Args& args) -> Status {
    return run_unmount(*tree, {.mount_path = args[0]});
  };
  return cmd;
}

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
