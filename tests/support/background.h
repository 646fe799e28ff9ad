#pragma once
// A program run in the background, for tests that act on it while it runs:
// send it signals, read part of its standard output, leave the rest unread
// (a reader that stopped reading).
//
//   BackgroundRun run({"furnel", "draft", "compile-logs", "acme:fn"}, options);
//   ASSERT_TRUE(server.wait_for_calls(3));
//   run.signal(SIGINT);
//   RunResult r = run.finish();
//   EXPECT_EQ(r.status, 130) << r.describe();
//
// The child gets what run_binary gives it (program, environment, HOME, PATH,
// TZ, working directory), but standard input on /dev/null, or with
// Stdin::Bytes those bytes (at most what a pipe holds, 64 KiB) in a pipe left
// open, as a producer with more to say leaves it, until finish(); and
// standard output and error on pipes (standard output on a pseudo-terminal
// with RunOptions::stdout_tty), in a session of its own. Standard error is
// drained on a thread, left full and unread (Stderr::Full), or on standard
// output's terminal (Stderr::Terminal), either of the two then perhaps
// through /dev/tty (ThroughTty). Standard output is read only when the test
// asks. Every wait is bounded; the destructor kills a child still running.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/runner.h"

namespace rz::test {

class BackgroundRun {
 public:
  enum class Stderr {
    Drained,   // read on a thread, returned by finish()
    Full,      // a pipe filled to capacity before the start and never read
    Terminal,  // the pseudo-terminal of standard output (RunOptions::stdout_tty)
  };
  // Which stream on the terminal (Stderr::Terminal) the child opens as
  // /dev/tty, as `>/dev/tty` or `2>/dev/tty` does in a shell: the terminal is
  // then the child's controlling terminal, and that stream names it only as
  // /dev/tty; the other keeps the terminal's own name.
  enum class ThroughTty { Neither, Stdout, Stderr };

  explicit BackgroundRun(const std::vector<std::string>& args, const RunOptions& options = {},
                         Stderr stderr_mode = Stderr::Drained, ThroughTty through_tty = ThroughTty::Neither);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // False when the child could not be started; start_error() says why.
  bool started() const { return pid_ > 0; }
  // The child's process id (to look at its /proc entries); -1 when it
  // could not be started.
  pid_t pid() const { return pid_; }
  const std::string& start_error() const { return start_error_; }

  // Sends `sig` to the child; nothing once it has been waited for.
  void signal(int sig);
  // Sends `sig` to the child's process group: to the program a child such
  // as strace runs (strace blocks the signal it is sent then).
  void signal_group(int sig);

  // Waits up to `limit` until the child has a handler of its own for `sig`
  // (from its /proc status): a signal sent then meets the program's own
  // handling, however far the child got (blocked on a full standard error
  // before any sign of life, say).
  bool wait_handling(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Reads standard output until what was read so far contains `text`, the
  // output ends or `limit` passes; tells whether it contains `text`. Reads
  // a few KiB at a time, so that most of a large output stays unread.
  bool read_until(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Reads at most `bytes` of standard output, waiting up to `limit` for
  // some; false when none came. A reader that takes a little of a full
  // output and stops leaves it room for less than a writer's piece.
  bool read_bytes(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Standard output read so far (by read_until and read_bytes).
  const std::string& read_so_far() const { return result_.out; }

  // Adds `bytes` to standard input (Stdin::Bytes), waiting up to `limit` for
  // room in its pipe, as a producer with more to say does. False when they
  // did not all go in.
  bool feed_input(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits up to `limit` until at least `bytes` of standard output wait
  // unread in the pipe: a child writing more than a pipe holds is then
  // blocked in its write. Reads nothing.
  bool wait_unread(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Bytes of standard output waiting unread now (a terminal tells at most
  // its read buffer's, 4 KiB). Reads nothing.
  size_t unread() const;

  // Waits up to `limit` until the child has read all of its standard input
  // (Stdin::Bytes) and its main thread sleeps in a read of it, waiting for
  // more: what it read has been handled by then (captured, by a command that
  // copies its input), where an empty pipe alone only says that the last
  // read took the bytes. The child must be the program itself, or a program
  // that runs it as its one child process (strace -f). Reads nothing.
  bool wait_input_read(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Stops the output of standard output's pseudo-terminal, as Ctrl-S does:
  // its writers then block however much room it has. False where standard
  // output is no terminal.
  bool suspend_output();

  // Waits up to `limit` for the child to end without reading its standard
  // output. Returns false when it still runs.
  bool wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits up to `limit` for the child to end while reading its output to the
  // end, then returns everything (what read_until read included). A child
  // still running then is killed with its process group (timed_out).
  RunResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool reap(bool block);

  RunResult result_;
  std::string start_error_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wstatus_ = 0;
  int in_fd_ = -1;  // the write end of standard input's pipe (Stdin::Bytes)
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::atomic<bool> stop_err_{false};
  std::thread err_reader_;
  std::string err_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace rz::test
