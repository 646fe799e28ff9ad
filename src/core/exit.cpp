#include "core/exit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/fdio.h"
#include "core/files.h"
#include "core/output.h"

namespace rz {
namespace {
std::mutex g_mu;
std::function<void()> g_steps;
bool g_ran = false;
thread_local int t_throw_depth = 0;

// Set by the thread that ends the process, before anything else it does.
std::atomic<bool> g_ending{false};
thread_local bool t_ending = false;

// The first stop signal (0: none yet) and the write end of the halt pipe,
// both read inside the signal handler. The read end is the process's halt
// (io::process_halt): readable from the first signal on, never read.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_stop_signal{0};
int g_halt_write_fd = -1;
// The actions before handle_stop_signals (main thread only).
bool g_signals_handled = false;
struct sigaction g_old_int {};
struct sigaction g_old_term {};

// Who ends the process at a stop: the watcher (kWatcher), or the owner of a
// StopLeftToCaller (kCaller, kCallerStopped once a stop came).
enum StopEnd : int { kWatcher, kCaller, kCallerStopped };
std::atomic<int> g_stop_end{kWatcher};

// Ends the process now, leaving no half-written file behind.
// Async-signal-safe.
[[noreturn]] void end_at_once(int status) {
  files::abandon_writes();
  _exit(status);
}

// Async-signal-safe. The first signal raises the halt, which wakes the
// watcher and tells every output write to give up on a reader that takes
// nothing. Once the end is under way (it may be writing what the signal
// means to cut short), a signal ends the process at once.
void on_stop_signal(int sig) {
  if (g_ending.load()) end_at_once(128 + sig);
  int none = 0;
  if (!g_stop_signal.compare_exchange_strong(none, sig)) end_at_once(128 + sig);
  // Decided here, so that a caller giving the stop back races with nothing.
  int caller = kCaller;
  g_stop_end.compare_exchange_strong(caller, kCallerStopped);
  io::mark_process_halt_raised();
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_halt_write_fd, &byte, 1);
  errno = saved;
}

// Runs the end once the halt is raised, unless a caller ends it; the end's
// writes are bounded by the halt.
void watch_stop_signals(int halt) {
  pollfd p = {halt, POLLIN, 0};
  while (::poll(&p, 1, -1) <= 0) {
    if (errno != EINTR) return;
  }
  if (g_stop_end.load() == kCallerStopped) return;
  exit_process(128 + g_stop_signal.load());
}

bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

void set_end_of_run_steps(std::function<void()> steps) {
  std::lock_guard lock(g_mu);
  g_steps = std::move(steps);
  g_ran = false;
}

void run_end_of_run_steps() {
  std::function<void()> steps;
  {
    std::lock_guard lock(g_mu);
    if (g_ran) return;
    g_ran = true;
    steps = std::move(g_steps);
  }
  if (steps) steps();
}

void exit_process(int status) {
  if (t_throw_depth > 0) throw ExitRequest{status};
  // The signal watcher and the command's own end may meet here; the first
  // one ends the process with its status and the other waits for that.
  if (g_ending.exchange(true) && !t_ending) {
    for (;;) ::pause();
  }
  t_ending = true;
  run_end_of_run_steps();
  out::flush();
  out::unwind_to(0);
  // Output that never arrived is a failure, whatever the command said. A
  // closed pipe (`| head`, an MCP client that hung up) is the reader's choice
  // and changes nothing.
  if (int err = out::real_write_error(); err != 0 && err != EPIPE && status == 0) {
    errout::write(std::string("Error: writing standard output: ") + std::strerror(err) + "\n");
    status = 1;
  }
  // A stop signal that came just before the command's own end still names
  // the end, unless a caller took the stop over and ends it with its own
  // status.
  if (int sig = g_stop_signal.load(); sig != 0 && g_stop_end.load() != kCallerStopped) status = 128 + sig;
  end_at_once(status);
}

void handle_stop_signals() {
  if (g_signals_handled) return;
  if (::sigaction(SIGINT, nullptr, &g_old_int) != 0 || ::sigaction(SIGTERM, nullptr, &g_old_term) != 0)
    return;
  // After a stop, a reader that takes nothing is given up on after the idle
  // limit (RZ_STOP_IDLE_LIMIT_MS, for tests).
  io::Halt halt;
  if (auto ms = env::milliseconds("RZ_STOP_IDLE_LIMIT_MS")) halt.idle = *ms;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // The handler must never block on a full pipe; one byte is enough anyway.
  ::fcntl(pipe_fds[1], F_SETFL, ::fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(watch_stop_signals, pipe_fds[0]).detach();
  } catch (...) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return;
  }
  halt.fd = pipe_fds[0];
  io::set_process_halt(halt);
  g_halt_write_fd = pipe_fds[1];
  g_signals_handled = true;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Other threads go on with their calls until the process ends, rather than
  // failing them with EINTR and printing errors on the way out.
  sa.sa_flags = SA_RESTART;
  if (!ignored(g_old_int)) ::sigaction(SIGINT, &sa, nullptr);
  if (!ignored(g_old_term)) ::sigaction(SIGTERM, &sa, nullptr);
}

void restore_stop_signals() {
  if (!g_signals_handled) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
}

StopLeftToCaller::StopLeftToCaller() { g_stop_end.store(kCaller); }

StopLeftToCaller::~StopLeftToCaller() {
  int caller = kCaller;
  g_stop_end.compare_exchange_strong(caller, kWatcher);
}

ExitAsThrow::ExitAsThrow() { ++t_throw_depth; }
ExitAsThrow::~ExitAsThrow() { --t_throw_depth; }

}  // namespace rz
