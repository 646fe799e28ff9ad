#include "qorb/commands/mount.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/exit.h"
#include "core/files.h"
#include "core/text.h"
#include "qorb/client.h"
#include "qorb/mount/daemon.h"
#include "qorb/mount/daemon_start.h"
#include "qorb/mount/daemons.h"
#include "qorb/mount/mount_type.h"
#include "qorb/mount/mountinfo.h"
#include "qorb/mount/paths.h"
#include "qorb/mount/registry.h"

namespace rz::qorb {
namespace {

namespace storage = tavri::qorb::storage::v1;

using mount::MountType;

struct MountDaemonOptions {
  std::string bucket;
  std::string mount_path;
  MountType type = MountType::Fuse;
};

// Serves the mount for as long as it lives. Its lines go straight to the
// inherited standard output: a daemon's output must not wait in a capture
// for an end of run that comes only with the mount's end.
Status run_mount_daemon(Tree& tree, const MountDaemonOptions& o) {
  Printer::daemon_line("");  // stops the spinner, if one was started
  // The interrupt from `unmount` ends the daemon by itself, at once: there
  // is nothing captured to write, and the mount is detached after it.
  restore_stop_signals();
  // The flags `mount` was given come in the environment.
  tree.settings.adopt_environment();
  const bool reporting = mount::reporting_to_starter();
  auto access = mount::settings_access(tree.settings);
  Status failed = mount::start_mount(*access, o.bucket, o.mount_path, o.type, [reporting] {
    if (reporting) mount::leave_report_pipe();
  });
  if (failed) mount::report_failure(*failed);
  return failed;
}

using MountOptions = mount::DaemonArgs;  // the mount path as typed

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

Status make_mount_point(const std::string& path) {
  if (path.empty()) return Error("mkdir : No such file or directory");
  return files::ensure_dir(path, 0755);
}

// How long `unmount` waits for an interrupted daemon before killing it.
constexpr std::chrono::seconds kDaemonEndWait{10};

// Interrupts the entry's daemon, but only a process that is that daemon: a
// dead daemon's pid may belong to anything by now, and a pid of 0 or -1
// would signal our own process group or every process of the user.
void interrupt_daemon(const Tree& tree, const mount::MountInfo& entry, mount::Interrupted& interrupted) {
  auto exe = own_executable(tree);
  if (!exe || !mount::is_mount_daemon(entry, *exe)) return;
  interrupted.interrupt(entry.pid);
}

// `mount`, `mount list` and `unmount` print a failure of their own as one
// "Error: <text>" line on standard error and end with status 1; a wrong
// command line (arguments, an unknown type) also gets the usage text.

// The storage service answers for the bucket (a listing of one entry), so
// that a mount it would refuse, or could not serve, is never reported up.
Status check_bucket(const Tree& tree, const std::string& bucket) {
  auto client = tree.new_client();
  storage::ListObjectsRequest req;
  req.set_bucket(bucket);
  req.set_max_keys(1);
  auto reply = client->storage().ListObjects(client->call(), req);
  if (!reply) return reply.error();
  return {};
}

// A mount of ours already serving `path`: a live FUSE mount there (dead
// ones are cleared before), or a registered daemon that is still running.
bool served_by_us(const mount::Registry& registry, const std::string& path, const std::string& exe) {
  if (mount::fuse_mounts_at(path) > 0) return true;
  auto entry = registry.get(path);
  return entry && mount::is_mount_daemon(*entry, exe);
}

// Mounting hides what the folder holds until the unmount: say so.
void warn_if_not_empty(const Printer& p, const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  bool empty = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  if (!empty) {
    p.note(text::terminal_safe("Warning: " + path +
                               " is not empty; its files are hidden while the bucket is mounted there\n"));
  }
}

Status mount_steps(const Tree& tree, const Printer& p, const MountOptions& o) {
  const bool fuse = o.type == MountType::Fuse;
  const std::string type_name(mount::mount_type_name(o.type));
  std::string path = mount::resolved_path(o.mount_path);
  if (fuse) mount::clear_dead_mounts(path);
  auto exe = own_executable(tree);
  if (!exe) return Error::wrap("failed to get executable: ", exe.error());
  auto registry = mount::Registry::open();
  if (!registry) return Error::wrap("failed to init mount registry: ", registry.error());
  const std::string already = "mount path " + path + " is already mounted; unmount it first";
  if (served_by_us(*registry, path, *exe)) return Error(already);
  if (fuse) {
    if (Status err = check_bucket(tree, o.bucket)) return err;
  }
  if (auto err = make_mount_point(o.mount_path)) return Error::wrap("failed to create mount point: ", *err);
  // Now that the folder exists, its links can all be resolved.
  path = mount::resolved_path(o.mount_path);
  warn_if_not_empty(p, path);
  // The daemon gets the path as typed unless links make that another place
  // than the one registered, which it must match to be found again.
  MountOptions started_as = o;
  if (mount::absolute_path(o.mount_path) != path) started_as.mount_path = path;
  const std::vector<std::string> env = tree.settings.given_as_environment();
  // The daemon starts with the registry locked and read, so that a mount
  // that could not be registered (the lock held elsewhere, a broken file)
  // starts none. A FUSE mount is registered only once it is up; its
  // daemon's failure is the command's, with nothing registered.
  std::optional<pid_t> started;
  Status not_started;
  auto failed = registry->register_mount(
      o.bucket, path, type_name,
      [&]() -> Result<int64_t> {
        if (fuse) {
          // Another `mount` at this path may have come up since the look above.
          if (mount::fuse_mounts_at(path) > 0) {
            not_started = Error(already);
            return *not_started;
          }
          auto pid = mount::start_fuse_daemon(*exe, started_as, env, path, tree.mount_wait);
          if (!pid) {
            not_started = pid.error();
            return *not_started;
          }
          started = *pid;
          return int64_t{*pid};
        }
        auto pid = mount::start_daemon(*exe, started_as, env);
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
    if (started) mount::undo_start(*started, {.bucket = o.bucket, .mount_path = path, .type = type_name});
    return Error::wrap("failed to register mount: ", *failed);
  }
  return {};
}

Status run_mount(const Tree& tree, const MountOptions& o) {
  Printer p = tree.printer();
  p.text("Mounting bucket '" + o.bucket + "' to '" + o.mount_path + "' using " +
         std::string(mount::mount_type_name(o.type)) + "...\n");
  if (Status err = mount_steps(tree, p, o)) return p.failure(*err);
  p.text("Mount registered locally.\n");
  return {};
}

Status run_unmount(const Tree& tree, const UnmountOptions& o) {
  Printer p = tree.printer();
  p.text("Unmounting '" + o.mount_path + "'...\n");
  auto registry = mount::Registry::open();
  if (!registry) return p.failure(registry.error());
  // Entries are registered under the resolved path; one made before that
  // may still be under the path as spelt then.
  const std::string resolved = mount::resolved_path(o.mount_path);
  std::string key = resolved;
  auto entry = registry->get(key);
  if (!entry && mount::absolute_path(o.mount_path) != resolved) {
    if (auto lexical = registry->get(o.mount_path)) {
      key = mount::absolute_path(o.mount_path);
      entry = std::move(lexical);
    }
  }
  if (!entry) return p.failure(entry.error());
  p.text("Terminating daemon PID " + std::to_string(entry->pid) + " for bucket " + entry->bucket + "...\n");
  mount::Interrupted interrupted;
  interrupt_daemon(tree, *entry, interrupted);
  // The file system is where the kernel has it: at the resolved path.
  mount::MountInfo at = *entry;
  if (at.mount_path == key) at.mount_path = resolved;
  mount::unmount_file_system(at);
  if (mount::entry_type(at.type) == MountType::Fuse) {
    if (auto exe = own_executable(tree)) mount::unmount_stacked(at.mount_path, *exe, interrupted);
  }
  interrupted.wait_ended(kDaemonEndWait);
  if (auto err = registry->unregister(key)) return p.failure(*err);
  p.text("Cleanly unregistered mount.\n");
  return {};
}

Status run_mount_list(const Tree& tree) {
  Printer p = tree.printer();
  auto registry = mount::Registry::open();
  if (!registry) return p.failure(registry.error());
  auto entries = registry->list();
  if (!entries) return p.failure(entries.error());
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
    // A wrong command line, told with the usage before anything is done.
    const auto kind = mount::parse_mount_type(type.as_string());
    if (!kind) return Error("unsupported mount type: " + type.as_string() + " (fuse or nfs)");
    return run_mount(*tree, {.bucket = args[0], .mount_path = args[1], .type = *kind});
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
    const auto kind = mount::parse_mount_type(args[2]);
    if (!kind) return Error("unsupported mount type: " + args[2]);
    return run_mount_daemon(*tree, {.bucket = args[0], .mount_path = args[1], .type = *kind});
  };
  return cmd;
}

}  // namespace rz::qorb
