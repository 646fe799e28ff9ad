/*
 * Starts a program as a child and collects its streams and exit status. run_binary prepares argv,
 * the environment and one Channel (a pipe or a pseudo-terminal) per standard stream before
 * forking. The child takes a new session, moves its ends onto 0, 1 and 2, and calls exec_in_child.
 * The parent closes the child's ends and makes its own non-blocking. It then loops, reaping the
 * child with WNOHANG, writing stdin, draining output, and killing the whole process group at the
 * deadline.
 */
#include "tests/support/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

extern char** environ;

namespace rz::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One of the child's standard streams as seen from the parent.
struct Channel {
  int parent_fd = -1;  // what the parent reads (or writes, for stdin)
  int child_fd = -1;   // what the child gets as 0, 1 or 2
  // Marks a pseudo-terminal, which after the child exits is drained once and closed instead of
  // waited on for end of file.
  bool tty = false;
  bool open() const { return parent_fd >= 0; }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends go in one Channel: the parent reads output from or types input into the master, and
// the child gets the slave.
bool make_pty(Channel& ch, const RunOptions& o, std::string& why) {
  int ends[2];
  if (!open_raw_pty(ends, o)) {
    why = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  ch.parent_fd = ends[0];
  ch.child_fd = ends[1];
  ch.tty = true;
  return true;
}

// child_reads picks the direction: true gives the child the read end (stdin), false the write end
// (stdout, stderr). Both ends are close-on-exec, so only the child's dup2 copies survive exec.
bool make_pipe(Channel& ch, bool child_reads, std::string& why) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  ch.child_fd = child_reads ? p[0] : p[1];
  ch.parent_fd = child_reads ? p[1] : p[0];
  return true;
}

// Layers are applied in order, and each later one wins in the map: the inherited variables, then
// PATH, HOME and TZ, then the sanitizer options, and last o.env, which may replace or erase any of
// them, PATH included. For example, path_prepend {"/a"} with helpers in "/b/tests" and no
// inheritance gives PATH "/a:/b/tests:/usr/local/bin:/usr/bin:/bin". Entries come out sorted by
// name.
std::vector<std::string> build_env(const RunOptions& o, const std::string& home) {
  std::map<std::string, std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      // Entries without '=' are skipped; a repeated name keeps its last value.
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  std::string path;
  for (const auto& p : o.path_prepend) path += p + ":";
  std::string fakes = fake_helpers_dir();
  if (!fakes.empty()) path += fakes + ":";
  path += o.inherit_env && env.count("PATH") ? env["PATH"] : "/usr/local/bin:/usr/bin:/bin";
  env["PATH"] = path;
  env["HOME"] = home;
  env["TZ"] = o.tz;
  for (auto& [k, v] : sanitizer_options()) env[k] = v;
  for (const auto& [k, v] : o.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Required by drain, whose read loop ends only on EAGAIN; on a blocking descriptor it would wait
// for more output.
void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; returns false at end of file (or EIO, which a
// pseudo-terminal master reports once every slave is closed).
bool drain(int fd, std::string& into) {
  // Returns true while the stream may still deliver more (EAGAIN), and false on end of file or any
  // other error, after which the caller closes the descriptor.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

}  // namespace

std::string release_binary() { return env_or_empty("RZ_BIN"); }
std::string fixture_binary() { return env_or_empty("RZ_FIXTURE_BIN"); }

// RZ_FAKE_BIN_DIR wins, then RZ_BINARY_DIR + "/tests"; an empty result keeps build_env from
// putting anything before the system path.
std::string fake_helpers_dir() {
  std::string dir = env_or_empty("RZ_FAKE_BIN_DIR");
  if (!dir.empty()) return dir;
  std::string build = env_or_empty("RZ_BINARY_DIR");
  return build.empty() ? "" : build + "/tests";
}

std::string program_for(const RunOptions& o) {
  if (!o.binary.empty()) return o.binary;
  return o.program == Program::Fixture ? fixture_binary() : release_binary();
}

bool open_raw_pty(int ends[2], const RunOptions& o) {
  struct winsize ws = {};
  ws.ws_col = o.tty_cols;
  ws.ws_row = o.tty_rows;
  if (::openpty(&ends[0], &ends[1], nullptr, nullptr, &ws) != 0) return false;
  struct termios t;
  // If the attributes cannot be read, the terminal keeps its default (cooked) mode, yet the call
  // still returns true.
  if (::tcgetattr(ends[1], &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(ends[1], TCSANOW, &t);
  }
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

std::vector<std::pair<std::string, std::string>> sanitizer_options() {
  std::vector<std::pair<std::string, std::string>> set;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) set.emplace_back(name, v);
  }
  return set;
}

std::vector<std::string> child_environment(const RunOptions& o, const std::string& home) {
  return build_env(o, home);
}

bool become_user(int user) {
  const auto id = static_cast<uid_t>(user);
  // Groups and gid are changed before uid: once root's uid is dropped, setgroups and setgid would
  // be refused.
  return ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0;
}

void skip_row(std::string_view row, std::string_view why) {
  std::cout << "[  SKIPPED ] " << row << ": " << why << std::endl;
}

void give_home(const std::string& home, int user) {
  if (user < 0) return;
  // The chown result is ignored; a HOME the user cannot write to shows up only in the child's
  // behaviour.
  [[maybe_unused]] const int owned =
      ::chown(home.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user));
}

void exec_in_child(const char* cwd, char* const* argv, char* const* envp, int user) {
  ::close_range(3, ~0U, 0);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (user >= 0 && !become_user(user)) _exit(126);
  if (cwd && ::chdir(cwd) != 0) _exit(126);
  ::execve(argv[0], argv, envp);
}

bool user_can_run(int user, const std::string& program) {
  // The check runs in a throwaway child so the test process itself keeps root; access then tests
  // with the child's new real uid. A failed fork gives false.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_user(user)) _exit(1);
    _exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A stopped status, which is neither an exit nor a signal, leaves status and signal unchanged.
// SIGKILL (9) gives status 137.
void RunResult::set_ended(int wstatus) {
  if (WIFEXITED(wstatus)) {
    status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    signal = WTERMSIG(wstatus);
    status = 128 + signal;
  }
}

std::string RunResult::describe() const {
  std::ostringstream s;
  s << "status " << status;
  if (signal) s << " (signal " << signal << ")";
  if (timed_out) s << " TIMED OUT";
  // Each stream is cut to its first 4000 bytes, marked with "[...]", so one huge output cannot
  // swamp the failure message.
  s << " after " << elapsed.count() << " ms\n--- stdout (" << out.size() << " bytes) ---\n"
    << (out.size() > 4000 ? out.substr(0, 4000) + "\n[...]" : out) << "\n--- stderr (" << err.size()
    << " bytes) ---\n"
    << (err.size() > 4000 ? err.substr(0, 4000) + "\n[...]" : err) << "\n---";
  return s.str();
}

RunResult run_binary(const std::vector<std::string>& args, const RunOptions& o) {
  RunResult r;
  std::string program = program_for(o);
  if (program.empty()) {
    r.status = 127;
    r.err = "run_binary: no program (RZ_BIN / RZ_FIXTURE_BIN unset)";
    return r;
  }
  if (o.home.empty()) {
    // The shared_ptr in the result keeps the directory alive after the run, so the test can
    // inspect what the program wrote.
    r.home_dir = std::make_shared<TempDir>("rz-home-");
    r.home = r.home_dir->path();
    give_home(r.home, o.user);
  } else {
    r.home = o.home;
  }

  // Everything the child needs is prepared before fork: after it, the child
  // may only make async-signal-safe calls.
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(o, r.home);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string why;
  Channel in, out, err;
  bool ok = true;
  // DevNull and Closed set no parent_fd, so in.open() is false and the loop never writes stdin.
  // Closed also leaves child_fd at -1, and the child closes 0.
  switch (o.stdin_mode) {
    case Stdin::DevNull:
      in.child_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case Stdin::Bytes:
      ok = make_pipe(in, /*child_reads=*/true, why);
      break;
    case Stdin::Closed:
      break;
    case Stdin::Terminal:
      ok = make_pty(in, o, why);
      break;
  }
  // ok short-circuits, so after the first failure no further channel is created and why keeps that
  // first reason.
  ok = ok && (o.stdout_tty ? make_pty(out, o, why) : make_pipe(out, false, why));
  ok = ok && (o.stderr_tty ? make_pty(err, o, why) : make_pipe(err, false, why));
  auto close_all = [&] {
    for (Channel* c : {&in, &out, &err}) {
      close_fd(c->parent_fd);
      close_fd(c->child_fd);
    }
  };
  if (!ok) {
    close_all();
    r.status = 127;
    r.err = "run_binary: " + why;
    return r;
  }

  // A write to a child that stopped reading must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  // Copied into plain locals before fork so the child only reads ints and pointers it already has.
  bool closed_stdin = o.stdin_mode == Stdin::Closed;
  bool ctty = o.stdin_mode == Stdin::Terminal;
  int in_fd = in.child_fd, out_fd = out.child_fd, err_fd = err.child_fd;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    r.status = 127;
    r.err = std::string("run_binary: fork: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    ::setsid();
    // dup2 clears close-on-exec on the new descriptor.
    if (closed_stdin) {
      ::close(0);
    } else {
      ::dup2(in_fd, 0);
    }
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (ctty) ::ioctl(0, TIOCSCTTY, 0);
    exec_in_child(cwd, argv.data(), envp.data(), o.user);
    // Reached only when exec failed; the message goes to the child's stderr channel, which the
    // parent collects into r.err.
    const char msg[] = "run_binary: exec failed\n";
    [[maybe_unused]] ssize_t n = ::write(2, msg, sizeof msg - 1);
    _exit(127);
  }

  // The parent must drop its copies of the child's ends; while it holds a write end, the pipe
  // never reports end of file.
  for (Channel* c : {&in, &out, &err}) close_fd(c->child_fd);
  for (Channel* c : {&in, &out, &err}) {
    if (c->open()) set_nonblock(c->parent_fd);
  }

  size_t stdin_written = 0;
  bool feed_stdin = o.stdin_mode == Stdin::Bytes || o.stdin_mode == Stdin::Terminal;
  // A pipe is closed once everything is written, so the child sees end of
  // file; a terminal stays open (the child sees no end of input, as with a
  // person at the keyboard) until the child exits.
  if (o.stdin_mode == Stdin::Bytes && o.stdin_bytes.empty()) close_fd(in.parent_fd);
  std::string stdin_sink;  // what a terminal echoes back, if anything

  auto deadline = start + o.time_limit;
  bool exited = false;
  int wstatus = 0;
  struct rusage usage {};
  for (;;) {
    if (!exited) {
      // Non-blocking, so output keeps being drained while the child runs; rusage is filled in only
      // when the child is reaped.
      pid_t w = ::wait4(pid, &wstatus, WNOHANG, &usage);
      if (w == pid) exited = true;
    }
    bool out_done = !out.open();
    bool err_done = !err.open();
    if (exited) {
      // Terminals give no end of file while a grandchild holds them: take
      // what is there and stop.
      for (Channel* c : {&out, &err}) {
        if (c->open() && c->tty) {
          drain(c->parent_fd, c == &out ? r.out : r.err);
          close_fd(c->parent_fd);
        }
      }
      out_done = !out.open();
      err_done = !err.open();
      if (out_done && err_done) break;
    }
    auto now = Clock::now();
    // At the deadline the group and the child are killed, and the child is reaped with a blocking
    // wait. Whatever is already buffered is drained once, even from pipes a grandchild still
    // holds.
    if (now >= deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      if (!exited) {
        // The wait is retried when a signal interrupts it, so the child is reaped before its
        // status is read.
        while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
        }
        exited = true;
      }
      for (Channel* c : {&out, &err}) {
        if (c->open()) drain(c->parent_fd, c == &out ? r.out : r.err);
      }
      break;
    }

    std::vector<pollfd> fds;
    if (out.open()) fds.push_back({out.parent_fd, POLLIN, 0});
    if (err.open()) fds.push_back({err.parent_fd, POLLIN, 0});
    // Stdin is polled for writing only while bytes remain; an exhausted terminal stays open but
    // leaves the poll set.
    bool want_write = feed_stdin && in.open() && stdin_written < o.stdin_bytes.size();
    if (want_write) fds.push_back({in.parent_fd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Child exit is noticed by polling waitpid, so never sleep long.
    int timeout = static_cast<int>(std::min<long long>(left, exited ? 50 : 10));
    int n = ::poll(fds.data(), fds.size(), timeout);
    // EINTR just repeats the loop; any other poll failure ends the run with what was collected.
    if (n < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in.parent_fd) {
        ssize_t w =
            ::write(in.parent_fd, o.stdin_bytes.data() + stdin_written, o.stdin_bytes.size() - stdin_written);
        if (w > 0) stdin_written += static_cast<size_t>(w);
        // A write error other than EAGAIN or EINTR (for example EPIPE once the child closes its
        // end) counts the input as fully written.
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          stdin_written = o.stdin_bytes.size();  // child closed its end
        }
        // Only a pipe is closed on completion, giving the child end of file; a terminal keeps its
        // master open.
        if (stdin_written == o.stdin_bytes.size() && o.stdin_mode == Stdin::Bytes) close_fd(in.parent_fd);
        continue;
      }
      Channel& c = p.fd == out.parent_fd ? out : err;
      // A stream at end of file or in error is closed, leaving the poll set; once both are closed
      // and the child is reaped, the loop ends.
      if (!drain(c.parent_fd, &c == &out ? r.out : r.err)) close_fd(c.parent_fd);
    }
  }
  close_all();
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // On Linux getrusage reports ru_maxrss in kilobytes, hence the field's KiB unit.
  r.max_rss_kib = usage.ru_maxrss;
  r.set_ended(wstatus);
  return r;
}

}  // namespace rz::test
