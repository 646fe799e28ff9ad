#include "tests/support/background.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rz::test {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads at most `max` bytes that are there now; false at end of file.
bool read_some(int fd, std::string& into, size_t max) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, std::min(max, sizeof buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A pipe holding `bytes` for the child to read, left open: its read end in
// ends[0], its write end in ends[1]. False where the bytes do not fit.
bool pipe_holding(int ends[2], std::string_view bytes) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  if (::write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) return true;
  ::close(ends[0]);
  ::close(ends[1]);
  errno = EMSGSIZE;
  return false;
}

// Fills the pipe whose write end is `fd` to capacity. Non-blocking for the
// filling only: the child must find a write end that blocks.
bool fill_pipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(65536, 'e');
  ssize_t n;
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = n < 0 && errno == EAGAIN;
  ::fcntl(fd, F_SETFL, flags);
  return full;
}

// Whether the main thread of `pid` sleeps in a read of its standard input.
// The state is looked at first: a thread preempted on its way out of the
// read that took the input still has that read in its syscall file, but it
// is runnable then; one seen sleeping, and then in a read of descriptor 0,
// waits in a read that found nothing. Where the syscall file cannot be read
// (a host that keeps it from the test), a sleeping thread has to do.
bool sleeps_reading_stdin(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(proc + "/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // "pid (comm) S ...": the command's name may hold spaces and parentheses.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return false;
  // "<number> <first argument> ...", or "running" while on a processor.
  std::ifstream syscall_file(proc + "/syscall");
  std::string syscall;
  if (!std::getline(syscall_file, syscall)) return true;
  std::istringstream words(syscall);
  long number = -1;
  std::string fd;
  return static_cast<bool>(words >> number >> fd) && number == SYS_read && fd == "0x0";
}

// The program a wrapper such as strace runs: the one child of `pid`'s main
// thread, or -1.
pid_t only_child(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  pid_t more = -1;
  if (!(file >> child) || (file >> more)) return -1;
  return child;
}

}  // namespace

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const RunOptions& o, Stderr stderr_mode,
                             ThroughTty through_tty) {
  const std::string program = program_for(o);
  if (program.empty()) {
    start_error_ = "no program (RZ_BIN / RZ_FIXTURE_BIN unset)";
    return;
  }
  if (o.home.empty()) {
    result_.home_dir = std::make_shared<TempDir>("rz-home-");
    result_.home = result_.home_dir->path();
    give_home(result_.home, o.user);
  } else {
    result_.home = o.home;
  }
  // Everything is prepared before fork: the child may only make
  // async-signal-safe calls.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(o, result_.home);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();

  if (stderr_mode == Stderr::Terminal && !o.stdout_tty) {
    start_error_ = "standard error on the terminal needs RunOptions::stdout_tty";
    return;
  }
  if (through_tty != ThroughTty::Neither && stderr_mode != Stderr::Terminal) {
    start_error_ = "/dev/tty stands for the terminal of Stderr::Terminal";
    return;
  }
  int in[2] = {-1, -1};
  const bool in_ok = o.stdin_mode == Stdin::Bytes ? pipe_holding(in, o.stdin_bytes)
                                                  : (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  const bool out_ok = in_ok && (o.stdout_tty ? open_raw_pty(out, o) : ::pipe2(out, O_CLOEXEC) == 0);
  if (!out_ok || ::pipe2(err, O_CLOEXEC) != 0 || (stderr_mode == Stderr::Full && !fill_pipe(err[1]))) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  // A write to a child that stopped reading must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  const int err_to = stderr_mode == Stderr::Terminal ? out[1] : err[1];
  start_ = Clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err_to, 2);
    if (through_tty != ThroughTty::Neither) {
      const int tty = ::ioctl(1, TIOCSCTTY, 0) == 0 ? ::open("/dev/tty", O_WRONLY) : -1;
      if (tty < 0 || ::dup2(tty, through_tty == ThroughTty::Stdout ? 1 : 2) < 0) _exit(126);
      ::close(tty);
    }
    exec_in_child(cwd, argv.data(), envp.data(), o.user);
    _exit(127);
  }
  if (pid_ < 0) start_error_ = std::string("fork: ") + std::strerror(errno);
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
  if (stderr_mode == Stderr::Full) return;
  err_reader_ = std::thread([this] {
    // Ends at end of file, or once told to stop and nothing more is there
    // (a grandchild may hold the pipe open).
    for (;;) {
      pollfd p{err_fd_, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && !read_some(err_fd_, err_, SIZE_MAX)) return;
      if (n == 0 && stop_err_.load()) return;
    }
  });
}

BackgroundRun::~BackgroundRun() {
  if (started() && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  stop_err_.store(true);
  if (err_reader_.joinable()) err_reader_.join();
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool BackgroundRun::reap(bool block) {
  if (reaped_) return true;
  for (;;) {
    pid_t w = ::waitpid(pid_, &wstatus_, block ? 0 : WNOHANG);
    if (w == pid_) {
      reaped_ = true;
      return true;
    }
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
}

void BackgroundRun::signal(int sig) {
  if (started() && !reaped_) ::kill(pid_, sig);
}

void BackgroundRun::signal_group(int sig) {
  if (started() && !reaped_) ::kill(-pid_, sig);
}

bool BackgroundRun::wait_handling(int sig, std::chrono::milliseconds limit) {
  if (!started()) return false;
  const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // "SigCgt:\t<hex mask>", bit sig - 1.
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if ((caught >> (sig - 1)) & 1) return true;
    }
    if (Clock::now() >= deadline || reap(false)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool BackgroundRun::read_until(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (out_fd_ >= 0 && result_.out.find(text) == std::string::npos) {
    pollfd p{out_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!read_some(out_fd_, result_.out, 4096)) break;
  }
  return result_.out.find(text) != std::string::npos;
}

bool BackgroundRun::read_bytes(size_t bytes, std::chrono::milliseconds limit) {
  pollfd p{out_fd_, POLLIN, 0};
  if (out_fd_ < 0 || ::poll(&p, 1, ms_left(Clock::now() + limit)) <= 0) return false;
  return read_some(out_fd_, result_.out, bytes);
}

bool BackgroundRun::feed_input(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (in_fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{in_fd_, POLLOUT, 0};
    if (::poll(&p, 1, ms_left(deadline)) == 0) return false;
  }
  return in_fd_ >= 0;
}

bool BackgroundRun::wait_input_read(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int unread = 0;
    if (in_fd_ < 0 || ::ioctl(in_fd_, FIONREAD, &unread) != 0) return false;
    if (unread == 0 && sleeps_reading_stdin(pid_)) return true;
    if (const pid_t child = only_child(pid_); unread == 0 && child > 0 && sleeps_reading_stdin(child))
      return true;
    if (Clock::now() >= deadline || reap(false)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool BackgroundRun::suspend_output() {
  char name[64];
  if (out_fd_ < 0 || ::ptsname_r(out_fd_, name, sizeof name) != 0) return false;
  const int terminal = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  const bool stopped = ::tcflow(terminal, TCOOFF) == 0;
  ::close(terminal);
  return stopped;
}

bool BackgroundRun::wait_unread(size_t bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int unread = 0;
    if (out_fd_ < 0 || ::ioctl(out_fd_, FIONREAD, &unread) != 0) return false;
    if (static_cast<size_t>(unread) >= bytes) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t BackgroundRun::unread() const {
  int unread = 0;
  if (out_fd_ < 0 || ::ioctl(out_fd_, FIONREAD, &unread) != 0) return 0;
  return static_cast<size_t>(unread);
}

bool BackgroundRun::wait_exit(std::chrono::milliseconds limit) {
  if (!started()) return false;
  const auto deadline = Clock::now() + limit;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RunResult BackgroundRun::finish(std::chrono::milliseconds limit) {
  if (!started()) {
    result_.status = 127;
    result_.err = "BackgroundRun: " + start_error_;
    return result_;
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  const auto deadline = Clock::now() + limit;
  bool out_open = true;
  while (!reaped_ || out_open) {
    reap(false);
    if (Clock::now() >= deadline) {
      result_.timed_out = true;
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        reap(true);
      }
      break;
    }
    if (!out_open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{out_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, std::min(ms_left(deadline), 10));
    if (n > 0) out_open = read_some(out_fd_, result_.out, SIZE_MAX);
  }
  if (out_open) read_some(out_fd_, result_.out, SIZE_MAX);
  stop_err_.store(true);
  if (err_reader_.joinable()) err_reader_.join();
  result_.err = err_;
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  result_.set_ended(wstatus_);
  return result_;
}

}  // namespace rz::test
