#pragma once
// Starting a mount daemon (`qorb mount-daemon`) and ending one: the two
// sides of the report a FUSE daemon gives the `mount` that waits for it,
// and the detaching that `mount` and `unmount` leave behind them.
//
// The report: a FUSE daemon started with kReportVar=1 writes, on its
// standard output (a pipe the starter reads), either its start line once
// the file system is up, or its failure line before it ends.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "qorb/mount/mount_type.h"
#include "qorb/mount/registry.h"

namespace rz::qorb::mount {

// What the daemon is started with (its command line).
struct DaemonArgs {
  std::string bucket;
  std::string mount_path;
  MountType type = MountType::Fuse;
};

// The daemon's side of the report.
// Whether the daemon was started by start_fuse_daemon, which reads its report.
bool reporting_to_starter();
// The line that says the file system is up.
std::string started_line(const std::string& mount_path, const std::string& bucket);
// Writes the line that carries the failure's text (no-op when not reporting).
void report_failure(const Error& error);
// Puts the null device in place of standard output and error, right after
// the start line: the starter reads no further, and a later line must
// neither block on a full pipe nor end the daemon on a closed one.
void leave_report_pipe();

// Starts the daemon of `args` from the program file `exe` and returns its
// pid without waiting: streams on the null device, a session of its own
// (Ctrl-C to the caller's script must not end the mount), default signal
// dispositions and an empty mask (so an interrupt from `unmount` ends it
// even when `mount` ran under nohup), and `env`: the settings given to
// `mount`.
Result<pid_t> start_daemon(const std::string& exe, const DaemonArgs& args,
                           const std::vector<std::string>& env);

// Starts a FUSE daemon and waits, at most `wait`, until its file system is
// up at `path` (absolute), reading its report. A daemon that ends first
// fails with its own failure text; one that says nothing in time is ended,
// and whatever it mounted detached ("failed to start daemon: no mount
// after <wait>").
Result<pid_t> start_fuse_daemon(const std::string& exe, const DaemonArgs& args, std::vector<std::string> env,
                                const std::string& path, std::chrono::milliseconds wait);

// Detaches dead FUSE mounts at `path` (absolute), left by daemons that are
// gone: the kernel answers "Transport endpoint is not connected" for them,
// and a mount on top would stay hidden behind nothing.
void clear_dead_mounts(const std::string& path);

// Detaches the entry's file system. The programs run as root, so they only
// ever get an absolute path, never a value that could read as one of their
// options.
void unmount_file_system(const MountInfo& entry);

// Ends a daemon that was started but could not be registered, and detaches
// whatever it mounted already, so that nothing is left that `unmount` could
// not find. Still our child and not yet waited for, its pid cannot have
// passed to another process. A FUSE mount it made is dead once it is gone;
// one beneath, of an earlier mount, is left alone.
void undo_start(pid_t pid, const MountInfo& entry);

// Daemons interrupted by `unmount`, held by pidfd so that the wait for
// their end can never mistake a later process with a reused pid for one.
class Interrupted {
 public:
  Interrupted() = default;
  Interrupted(const Interrupted&) = delete;
  Interrupted& operator=(const Interrupted&) = delete;
  ~Interrupted();

  // Interrupts `pid`, which the caller has just found to be our daemon.
  void interrupt(int64_t pid);

  // Returns once every daemon interrupted has ended. One that outlives
  // `grace` (stopped with Ctrl-Z, say) is killed: after `unmount` nothing of
  // the mount may be left running.
  void wait_ended(std::chrono::milliseconds grace);

 private:
  bool wait_all(std::chrono::milliseconds limit);

  std::vector<int> fds_;
};

// What a FUSE entry's unmount leaves: mounts stacked at `path` (absolute),
// whose daemons (of program file `exe`) the registry no longer names. Each
// pass interrupts every daemon serving the path, then detaches the top
// mount with one `fusermount -uz`, for as long as that takes one away.
void unmount_stacked(const std::string& path, const std::string& exe, Interrupted& interrupted);

}  // namespace rz::qorb::mount
