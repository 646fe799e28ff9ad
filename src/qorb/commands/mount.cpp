#include "qorb/commands/mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/exit.h"
#include "core/files.h"
#include "core/output.h"
#include "core/process.h"
#include "core/text.h"
#include "qorb/client.h"
#include "qorb/mount/daemon.h"
#include "qorb/mount/registry.h"

namespace rz::qorb {
namespace {

namespace storage = tavri::qorb::storage::v1;

struct MountDaemonOptions {
  std::string bucket;
  std::string mount_path;
  std::string type;
};

// Set for a FUSE daemon whose standard output and error are the pipe of
// the `mount` waiting for it: read up to its start line, or to its end.
constexpr const char* kReportVar = "RZ_MOUNT_DAEMON_REPORT";
constexpr std::string_view kStartLine = "FUSE mount started at ";

// Puts the null device in place of standard output and error, right after
// the start line: `mount` reads no further, and a later line must neither
// block on a full pipe nor end the daemon on a closed one.
void leave_report_pipe() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  if (const int saved = out::real_stdout_fd(); saved > 2) (void)::dup3(null_fd, saved, O_CLOEXEC);
  (void)::dup2(null_fd, 1);
  (void)::dup2(null_fd, 2);
  ::close(null_fd);
}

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
  const char* report = std::getenv(kReportVar);
  const bool reporting = report != nullptr && std::string_view(report) == "1";
  auto access = mount::settings_access(tree.settings);
  return mount::start_mount(*access, o.bucket, o.mount_path, o.type, [reporting] {
    if (reporting) leave_report_pipe();
  });
}

struct MountOptions {
  std::string bucket;
  std::string mount_path;  // as typed, or resolved where links make them differ
  std::string type;        // "fuse" or "nfs"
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
// device, a session of its own (Ctrl-C to the caller's script must not end
// the mount), default signal dispositions and an empty mask (so an
// interrupt from `unmount` ends it even when `mount` ran under nohup), and
// `env`: the settings given to `mount`. "--" keeps a bucket or path
// beginning with "-" from reading as a flag.
Result<pid_t> start_daemon(const std::string& exe, const MountOptions& o,
                           const std::vector<std::string>& env) {
  return proc::spawn({exe, "qorb", "mount-daemon", "--", o.bucket, o.mount_path, o.type},
                     {.in = proc::Stream::DevNull,
                      .out = proc::Stream::DevNull,
                      .err = proc::Stream::DevNull,
                      .detach = true,
                      .search_path = false,
                      .env = env});
}

void run_quietly(const std::vector<std::string>& argv);

// Detaches dead FUSE mounts at `path` (absolute), left by daemons that are
// gone: the kernel answers "Transport endpoint is not connected" for them,
// and a mount on top would stay hidden behind nothing.
void clear_dead_mounts(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  for (int i = 0; i < 8; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return;
    run_quietly({"fusermount", "-uz", path});
  }
}

// The failure a FUSE daemon reported before it ended: its "Error: " line
// without the prefix.
std::optional<std::string> reported_error(const std::string& said) {
  size_t at = 0;
  while (at < said.size()) {
    size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    const std::string_view line(said.data() + at, end - at);
    if (line.starts_with("Error: ")) return std::string(line.substr(7));
    at = end + 1;
  }
  return std::nullopt;
}

bool says_started(const std::string& said) {
  return said.starts_with(kStartLine) || said.find("\n" + std::string(kStartLine)) != std::string::npos;
}

// Starts a FUSE daemon and waits, at most `wait`, until its file system is
// up: its standard output and error are a pipe read up to its start line.
// A daemon that ends first fails the mount with its own error line; one
// that says nothing in time is ended, and whatever it mounted detached.
Result<pid_t> start_fuse_daemon(const std::string& exe, const MountOptions& o, std::vector<std::string> env,
                                const std::string& path, std::chrono::milliseconds wait) {
  env.push_back(std::string(kReportVar) + "=1");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("failed to start daemon: pipe: " + files::os_reason(errno));
  auto pid = proc::spawn({exe, "qorb", "mount-daemon", "--", o.bucket, o.mount_path, o.type},
                         {.in = proc::Stream::DevNull,
                          .out_fd = fds[1],
                          .err_fd = fds[1],
                          .detach = true,
                          .search_path = false,
                          .env = std::move(env)});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Error::wrap("failed to start daemon: ", pid.error());
  }
  constexpr size_t kKept = 64 * 1024;  // enough for any start or error line
  std::string said;
  bool started = false;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!started && !ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    if (said.size() < kKept) said.append(buf, static_cast<size_t>(got));
    started = says_started(said);
  }
  ::close(fds[0]);
  if (started) return *pid;
  if (!ended) (void)::kill(*pid, SIGKILL);
  auto exit = proc::wait_exit(*pid);
  clear_dead_mounts(path);
  if (!ended) {
    const auto ms = wait.count();
    return Error("failed to start daemon: no mount after " +
                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
  }
  if (auto error = reported_error(said)) return Error(*error);
  std::string how = "it ended";
  if (exit && exit->killed()) {
    how += " by signal " + std::to_string(exit->signal);
  } else if (exit) {
    how += " with status " + std::to_string(exit->status);
  }
  return Error("failed to start daemon: " + how + " before mounting");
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

// Daemons interrupted by `unmount`, held by pidfd so that the wait for
// their end can never mistake a later process with a reused pid for one.
class Interrupted {
 public:
  Interrupted() = default;
  Interrupted(const Interrupted&) = delete;
  Interrupted& operator=(const Interrupted&) = delete;
  ~Interrupted() {
    for (const int fd : fds_) ::close(fd);
  }

  // Interrupts `pid`, which the caller has just found to be our daemon.
  void interrupt(int64_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
      (void)::kill(static_cast<pid_t>(pid), SIGINT);
      return;
    }
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGINT, nullptr, 0);
    fds_.push_back(fd);
  }

  // Returns once every daemon interrupted has ended. One that outlives
  // `grace` (stopped with Ctrl-Z, say) is killed: after `unmount` nothing of
  // the mount may be left running.
  void wait_ended(std::chrono::milliseconds grace) {
    if (!wait_all(grace)) {
      for (const int fd : fds_) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      (void)wait_all(grace);
    }
  }

 private:
  bool wait_all(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const int fd : fds_) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (n > 0) break;
        if (n < 0 && errno != EINTR) break;
      }
    }
    return true;
  }

  std::vector<int> fds_;
};

// How long `unmount` waits for an interrupted daemon before killing it.
constexpr std::chrono::seconds kDaemonEndWait{10};

// Interrupts the entry's daemon, but only a process that is that daemon: a
// dead daemon's pid may belong to anything by now, and a pid of 0 or -1
// would signal our own process group or every process of the user.
void interrupt_daemon(const Tree& tree, const mount::MountInfo& entry, Interrupted& interrupted) {
  auto exe = own_executable(tree);
  if (!exe || !mount::is_mount_daemon(entry, *exe)) return;
  interrupted.interrupt(entry.pid);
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
// passed to another process. A FUSE mount it made is dead once it is gone;
// one beneath, of an earlier mount, is left alone.
void undo_start(pid_t pid, const mount::MountInfo& entry) {
  (void)::kill(pid, SIGKILL);
  (void)proc::wait(pid);
  if (entry.type == "fuse") {
    clear_dead_mounts(entry.mount_path);
  } else {
    unmount_file_system(entry);
  }
}

// What a FUSE entry's unmount leaves: mounts stacked at the path, whose
// daemons the registry no longer names. Each pass interrupts every daemon
// serving the path, then detaches the top mount with one `fusermount -uz`,
// for as long as that takes one away.
void unmount_stacked(const Tree& tree, const mount::MountInfo& entry, Interrupted& interrupted) {
  const std::string& path = entry.mount_path;
  if (path.empty() || path[0] != '/') return;
  auto exe = own_executable(tree);
  if (!exe) return;
  for (int i = 0; i < 16; ++i) {
    for (const int64_t pid : mount::fuse_daemons_at(path, *exe)) interrupted.interrupt(pid);
    const size_t mounted = mount::fuse_mounts_at(path);
    if (mounted == 0) return;
    run_quietly({"fusermount", "-uz", path});
    if (mount::fuse_mounts_at(path) >= mounted) return;
  }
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
  const bool fuse = o.type == "fuse";
  std::string path = mount::resolved_path(o.mount_path);
  if (fuse) clear_dead_mounts(path);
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
      o.bucket, path, o.type,
      [&]() -> Result<int64_t> {
        if (fuse) {
          // Another `mount` at this path may have come up since the look above.
          if (mount::fuse_mounts_at(path) > 0) {
            not_started = Error(already);
            return *not_started;
          }
          auto pid = start_fuse_daemon(*exe, started_as, env, path, tree.mount_wait);
          if (!pid) {
            not_started = pid.error();
            return *not_started;
          }
          started = *pid;
          return int64_t{*pid};
        }
        auto pid = start_daemon(*exe, started_as, env);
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
    if (started) undo_start(*started, {.bucket = o.bucket, .mount_path = path, .type = o.type});
    return Error::wrap("failed to register mount: ", *failed);
  }
  return {};
}

Status run_mount(const Tree& tree, const MountOptions& o) {
  // A wrong command line, told with the usage before anything is done.
  if (o.type != "fuse" && o.type != "nfs")
    return Error("unsupported mount type: " + o.type + " (fuse or nfs)");
  Printer p = tree.printer();
  p.text("Mounting bucket '" + o.bucket + "' to '" + o.mount_path + "' using " + o.type + "...\n");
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
  Interrupted interrupted;
  interrupt_daemon(tree, *entry, interrupted);
  // The file system is where the kernel has it: at the resolved path.
  mount::MountInfo at = *entry;
  if (at.mount_path == key) at.mount_path = resolved;
  unmount_file_system(at);
  if (at.type != "nfs") unmount_stacked(tree, at, interrupted);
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
