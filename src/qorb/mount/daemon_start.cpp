/*
 * Starts mount daemons as detached children and, for FUSE, reads the daemon's standard output and
 * error through one pipe until its start line arrives, the pipe closes or the wait runs out; the
 * daemon's side writes that report under the same environment variable and line prefixes. On a
 * failed start the child is killed if needed, reaped, and any dead FUSE mount at the path is
 * detached. Unmounting runs fusermount or sudo umount with every stream on the null device.
 * Interrupted holds one pidfd per interrupted daemon, so later waits and kills reach that process
 * alone, and unmount_stacked feeds it pass by pass.
 */
#include "qorb/mount/daemon_start.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/files.h"
#include "core/output.h"
#include "core/process.h"
#include "qorb/mount/daemons.h"
#include "qorb/mount/mountinfo.h"
#include "qorb/printer.h"

namespace rz::qorb::mount {
namespace {

// The starter puts "=1" on this in the child's environment; reporting_to_starter() accepts exactly
// "1" and nothing else.
constexpr const char* kReportVar = "RZ_MOUNT_DAEMON_REPORT";
constexpr std::string_view kStartLine = "FUSE mount started at ";
constexpr std::string_view kFailureLine = "FUSE mount failed: ";

std::vector<std::string> daemon_argv(const std::string& exe, const DaemonArgs& args) {
  // "--" keeps a bucket or path beginning with "-" from reading as a flag.
  return {exe,
          "qorb",
          "mount-daemon",
          "--",
          args.bucket,
          args.mount_path,
          std::string(mount_type_name(args.type))};
}

// The text of the first line of `said` that begins with `prefix`, without it.
std::optional<std::string> line_after(const std::string& said, std::string_view prefix) {
  // A last line without a newline still counts. For "x\nFUSE mount failed: boom" the first line is
  // "x", the second runs from 2 to the end and yields "boom".
  size_t at = 0;
  while (at < said.size()) {
    size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    const std::string_view line(said.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// True as soon as the prefix begins the text or follows a newline, even before the rest of that
// line has arrived.
bool says_started(const std::string& said) {
  return said.starts_with(kStartLine) || said.find("\n" + std::string(kStartLine)) != std::string::npos;
}

// Runs `argv` with every stream on the null device and waits; whether it
// could start and how it ended do not matter to the caller.
void run_quietly(const std::vector<std::string>& argv) {
  // A spawn that fails skips the wait.
  auto pid = proc::spawn(
      argv, {.in = proc::Stream::DevNull, .out = proc::Stream::DevNull, .err = proc::Stream::DevNull});
  if (pid) (void)proc::wait(*pid);
}

}  // namespace

bool reporting_to_starter() {
  const char* report = std::getenv(kReportVar);
  return report != nullptr && std::string_view(report) == "1";
}

std::string started_line(const std::string& mount_path, const std::string& bucket) {
  return std::string(kStartLine) + mount_path + " for bucket " + bucket + "\n";
}

void report_failure(const Error& error) {
  if (reporting_to_starter()) Printer::daemon_line(std::string(kFailureLine) + error.text() + "\n");
}

// dup3 keeps O_CLOEXEC on the saved copy of the original output, which dup2 would clear; fds 1 and
// 2 stay inheritable. If the null device cannot be opened, nothing is redirected.
void leave_report_pipe() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  if (const int saved = out::real_stdout_fd(); saved > 2) (void)::dup3(null_fd, saved, O_CLOEXEC);
  (void)::dup2(null_fd, 1);
  (void)::dup2(null_fd, 2);
  ::close(null_fd);
}

// With search_path false, `exe` is run as given, without a PATH lookup.
Result<pid_t> start_daemon(const std::string& exe, const DaemonArgs& args,
                           const std::vector<std::string>& env) {
  return proc::spawn(daemon_argv(exe, args), {.in = proc::Stream::DevNull,
                                              .out = proc::Stream::DevNull,
                                              .err = proc::Stream::DevNull,
                                              .detach = true,
                                              .search_path = false,
                                              .env = env});
}

Result<pid_t> start_fuse_daemon(const std::string& exe, const DaemonArgs& args, std::vector<std::string> env,
                                const std::string& path, std::chrono::milliseconds wait) {
  // The parent's write end is closed right after the spawn, so a read returns end of file once the
  // child's copies are closed.
  env.push_back(std::string(kReportVar) + "=1");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("failed to start daemon: pipe: " + files::os_reason(errno));
  auto pid = proc::spawn(daemon_argv(exe, args), {.in = proc::Stream::DevNull,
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
  // Appending stops once said holds this much; one read may still push it up to 4 KiB past.
  constexpr size_t kKept = 64 * 1024;  // enough for any start or failure line
  std::string said;
  bool started = false;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Each pass recomputes the time left, so an EINTR restart never extends the deadline; the poll
  // timeout is clamped to INT_MAX.
  while (!started && !ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    // Both a timeout and a poll error other than EINTR leave ended false, so the child is killed
    // below.
    if (n <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read error other than EINTR is handled like end of file.
    if (got <= 0) {
      ended = true;
      break;
    }
    if (said.size() < kKept) said.append(buf, static_cast<size_t>(got));
    started = says_started(said);
  }
  ::close(fds[0]);
  // The daemon keeps running with the read end now closed; it must move off the pipe before
  // writing more.
  if (started) return *pid;
  // The child is reaped in every failure case; clearing follows because a killed FUSE daemon
  // leaves its mount disconnected.
  if (!ended) (void)::kill(*pid, SIGKILL);
  auto exit = proc::wait_exit(*pid);
  clear_dead_mounts(path);
  if (!ended) {
    // A wait of 5000 ms reads "5 s"; 1500 ms reads "1500 ms".
    const auto ms = wait.count();
    return Error("failed to start daemon: no mount after " +
                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
  }
  // The daemon's own failure text is returned without the "failed to start daemon" prefix.
  if (auto error = line_after(said, kFailureLine)) return Error(*error);
  std::string how = "it ended";
  // If the exit status cannot be had, the text stays "it ended".
  if (exit && exit->killed()) {
    how += " by signal " + std::to_string(exit->signal);
  } else if (exit) {
    how += " with status " + std::to_string(exit->status);
  }
  return Error("failed to start daemon: " + how + " before mounting");
}

// Each pass whose stat fails with ENOTCONN lazily detaches the top mount and looks again, peeling
// stacked dead mounts one at a time, up to eight; a successful stat or any other error stops it.
void clear_dead_mounts(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  for (int i = 0; i < 8; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return;
    run_quietly({"fusermount", "-uz", path});
  }
}

// The NFS pair is a forced then a lazy unmount, both through `sudo -n` so no password prompt can
// block; their results are ignored.
void unmount_file_system(const MountInfo& entry) {
  const std::string& path = entry.mount_path;
  if (path.empty() || path[0] != '/') return;
  if (entry_type(entry.type) == MountType::Nfs) {
    run_quietly({"sudo", "-n", "umount", "-f", path});
    run_quietly({"sudo", "-n", "umount", "-l", path});
  } else {
    run_quietly({"fusermount", "-uz", path});
  }
}

void undo_start(pid_t pid, const MountInfo& entry) {
  (void)::kill(pid, SIGKILL);
  (void)proc::wait(pid);
  // Only dead FUSE mounts are detached, so a live mount beneath keeps serving.
  if (entry_type(entry.type) == MountType::Fuse) {
    clear_dead_mounts(entry.mount_path);
  } else {
    unmount_file_system(entry);
  }
}

Interrupted::~Interrupted() {
  for (const int fd : fds_) ::close(fd);
}

// When pidfd_open fails, the pid is signalled directly and not tracked, so wait_ended does not
// wait for it.
void Interrupted::interrupt(int64_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    (void)::kill(static_cast<pid_t>(pid), SIGINT);
    return;
  }
  (void)::syscall(SYS_pidfd_send_signal, fd, SIGINT, nullptr, 0);
  fds_.push_back(fd);
}

// The same grace applies again after SIGKILL is sent to every tracked daemon.
void Interrupted::wait_ended(std::chrono::milliseconds grace) {
  if (!wait_all(grace)) {
    for (const int fd : fds_) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    (void)wait_all(grace);
  }
}

// One deadline covers all pidfds; a pidfd turns readable when its process ends. A poll error other
// than EINTR counts that daemon as ended, and an empty list returns true at once.
bool Interrupted::wait_all(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const int fd : fds_) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;
    }
  }
  return true;
}

// Up to 16 passes; a pass stops the loop when no FUSE mount is left, or when the count did not
// drop after `fusermount`.
void unmount_stacked(const std::string& path, const std::string& exe, Interrupted& interrupted) {
  if (path.empty() || path[0] != '/') return;
  for (int i = 0; i < 16; ++i) {
    for (const int64_t pid : fuse_daemons_at(path, exe)) interrupted.interrupt(pid);
    const size_t mounted = fuse_mounts_at(path);
    if (mounted == 0) return;
    run_quietly({"fusermount", "-uz", path});
    if (fuse_mounts_at(path) >= mounted) return;
  }
}

}  // namespace rz::qorb::mount
