#include "core/fdio.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

namespace rz::io {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How bytes are handed to an output without blocking on its reader.
enum class Way : uint8_t {
  Unknown,
  NoWait,    // a pipe: one call that takes what fits (pwritev2 RWF_NOWAIT)
  Socket,    // send, non-blocking for this call only
  Terminal,  // writes on a non-blocking description of our own
  Cut,       // anything else that waits for a reader (a terminal we cannot
             // open anew, a pseudo-terminal's master side, a pipe whose
             // kernel refuses RWF_NOWAIT): plain writes a timer cuts short
  Plain,     // a file or a device that never waits for a reader
};

struct Route {
  Way way = Way::Unknown;
  int own = -1;  // Way::Terminal's description
};

// A non-blocking description of our own of the terminal `fd` (status `st`),
// or -1 where it cannot be opened (another user's terminal, /proc not
// mounted).
int open_own(int fd, const struct stat& st) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat own_st {};
  if (own >= 0 && ::fstat(own, &own_st) == 0 && S_ISCHR(own_st.st_mode) && own_st.st_rdev == st.st_rdev)
    return own;
  if (own >= 0) ::close(own);
  return -1;
}

Route learn_route(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {Way::Plain};  // the write reports what is wrong
  if (S_ISSOCK(st.st_mode)) return {Way::Socket};
  if (S_ISFIFO(st.st_mode)) return {Way::NoWait};
  if (!S_ISCHR(st.st_mode)) return {Way::Plain};
  // The memory devices (/dev/null, /dev/zero, /dev/full) take every write at once.
  if (major(st.st_rdev) == 1) return {Way::Plain};
  unsigned pty_number = 0;
  // Opening the master side of a pseudo-terminal anew makes another one.
  if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGPTN, &pty_number) == 0) return {Way::Cut};
  // The descriptor's flags are shared with other processes; a description
  // opened anew is ours to make non-blocking.
  if (const int own = open_own(fd, st); own >= 0) return {Way::Terminal, own};
  return {Way::Cut};
}

// The halt and the idle clock of one write.
class Waiter {
 public:
  Waiter(const Halt& halt, bool halted) : halt_(halt), halted_(halted) {
    if (halted_) since_ = Clock::now();
  }

  // Bytes were taken: the idle clock starts again, and shown room is
  // believed again.
  void took_bytes() {
    room_given_ = false;
    empty_rooms_ = 0;
    if (halted_) since_ = Clock::now();
  }

  // Waits on `fd` until it shows room. False: halted, and the output has
  // taken nothing since the halt or its last byte for the idle limit.
  //
  // Room that the write then finds missing (a pseudo-terminal can show room
  // it cannot take for a moment; another process may hold a terminal's
  // write lock) is trusted again only after a pause that doubles up to
  // kMostPause, so that it never makes a busy loop.
  bool wait_for_room(int fd) {
    constexpr int kMostPause = 64;
    if (room_given_) ++empty_rooms_;
    room_given_ = false;
    bool pause = empty_rooms_ > 0;
    for (;;) {
      int timeout = -1;
      if (halted_) {
        const auto left = std::chrono::ceil<milliseconds>(halt_.idle - (Clock::now() - since_));
        if (left.count() <= 0) {
          // The last look: a reader that is taking bytes is never given up.
          pollfd p = {fd, POLLOUT, 0};
          return empty_rooms_ == 0 && ::poll(&p, 1, 0) > 0;
        }
        timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      }
      if (pause) {
        const int ms = std::min(kMostPause, 1 << std::min(empty_rooms_ - 1, 6));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      pollfd fds[2] = {{pause ? -1 : fd, POLLOUT, 0}, {halted_ ? -1 : halt_.fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;  // the write that follows reports what is wrong
      }
      if (fds[1].revents != 0) halt_now();
      if (fds[0].revents != 0) {
        room_given_ = true;
        return true;
      }
      if (n == 0) pause = false;
    }
  }

  // For a write that a timer cuts short: how long the next one may block.
  milliseconds slice() const {
    constexpr milliseconds kSlice{250};
    if (!halted_) return kSlice;
    const auto left = std::chrono::ceil<milliseconds>(halt_.idle - (Clock::now() - since_));
    return std::clamp(left, milliseconds(1), kSlice);
  }

  // After a write cut short: false once halted and idle for the limit.
  bool still_waiting() {
    if (!halted_) {
      pollfd p = {halt_.fd, POLLIN, 0};
      if (halt_.fd >= 0 && ::poll(&p, 1, 0) > 0) halt_now();
      return true;
    }
    return Clock::now() - since_ < halt_.idle;
  }

 private:
  void halt_now() {
    halted_ = true;
    since_ = Clock::now();
  }

  const Halt& halt_;
  bool halted_;
  Clock::time_point since_;
  bool room_given_ = false;  // the last wait returned on shown room
  int empty_rooms_ = 0;      // shown room the writes found missing, in a row
};

// Way::Cut: a write that may block, cut short by a timer of the calling
// thread whose signal interrupts it (the handler does nothing and is
// installed without SA_RESTART, so the write returns what it wrote, or
// EINTR). The timer is armed only around the write, so the signal never
// interrupts anything else the thread does.
void on_cut_signal(int) {}

class ThreadTimer {
 public:
  ~ThreadTimer() {
    if (made_) ::timer_delete(id_);
  }

  // Arms the timer to go off in `slice`; false where no timer can be had
  // (the caller then polls).
  bool arm(milliseconds slice) {
    itimerspec on{};
    on.it_value.tv_sec = static_cast<time_t>(slice.count() / 1000);
    on.it_value.tv_nsec = static_cast<long>(slice.count() % 1000) * 1000000L;
    if (made_ && ::timer_settime(id_, 0, &on, nullptr) == 0) return true;
    // None yet, or one of the process this one was forked from.
    made_ = make();
    return made_ && ::timer_settime(id_, 0, &on, nullptr) == 0;
  }

  void disarm() {
    const int err = errno;
    const itimerspec off{};
    ::timer_settime(id_, 0, &off, nullptr);
    errno = err;
  }

 private:
  bool make() {
    static const bool handled = [] {
      struct sigaction sa {};
      sa.sa_handler = on_cut_signal;
      sigemptyset(&sa.sa_mask);
      return ::sigaction(SIGRTMIN, &sa, nullptr) == 0;
    }();
    if (!handled) return false;
    sigset_t cut;
    sigemptyset(&cut);
    sigaddset(&cut, SIGRTMIN);
    if (::pthread_sigmask(SIG_UNBLOCK, &cut, nullptr) != 0) return false;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGRTMIN;
    ev._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which glibc 2.36 does not name
    return ::timer_create(CLOCK_MONOTONIC, &ev, &id_) == 0;
  }

  timer_t id_{};
  bool made_ = false;
};

thread_local ThreadTimer t_timer;

bool nowait_refused(int err) { return err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

// Writes `bytes` the way `route` names. A pipe whose kernel refuses the
// one-call form is written as Way::Cut from then on, and `route` says so.
int write_routed(int fd, Route& route, std::string_view bytes, const Halt& halt, bool halted) {
  if (route.way == Way::Plain) return write_all(fd, bytes);
  Waiter waiter(halt, halted);
  Way way = route.way;
  const int target = way == Way::Terminal ? route.own : fd;
  while (!bytes.empty()) {
    ssize_t n = -1;
    switch (way) {
      case Way::NoWait: {
        iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
        n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
        break;
      }
      case Way::Socket:
        n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::Terminal:
        n = ::write(target, bytes.data(), bytes.size());
        break;
      case Way::Cut:
        if (t_timer.arm(waiter.slice())) {
          n = ::write(fd, bytes.data(), bytes.size());
          t_timer.disarm();
        } else {
          // No timer to be had (the kernel's limit): once poll shows room, a
          // pipe takes PIPE_BUF bytes without blocking, and most else does.
          if (!waiter.wait_for_room(fd)) return ECANCELED;
          n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
        }
        break;
      case Way::Unknown:
      case Way::Plain:
        return write_all(fd, bytes);
    }
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      waiter.took_bytes();
      continue;
    }
    const int err = errno;
    if (err == EINTR) {
      if (way == Way::Cut && !waiter.still_waiting()) return ECANCELED;
      continue;
    }
    if (way == Way::NoWait && nowait_refused(err)) {
      way = route.way = Way::Cut;
      continue;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    if (!waiter.wait_for_room(target)) return ECANCELED;
  }
  return 0;
}

std::atomic<int> g_halt_fd{-1};
std::atomic<int64_t> g_halt_idle_ms{2000};

// What write_output learned of each of the process's outputs. The way is
// published after the description it names; a slot is learned under its
// lock, once.
constexpr int kOutputs = 64;
struct Output {
  std::mutex learn_mu;
  std::atomic<Way> way{Way::Unknown};
  std::atomic<int> own{-1};
  std::atomic<bool> given_up{false};
};
Output g_outputs[kOutputs];

Route route_of(Output& o, int fd) {
  Route route{o.way.load(std::memory_order_acquire), o.own.load(std::memory_order_relaxed)};
  if (route.way != Way::Unknown) return route;
  std::lock_guard lock(o.learn_mu);
  route = {o.way.load(), o.own.load()};
  if (route.way != Way::Unknown) return route;
  route = learn_route(fd);
  o.own.store(route.own, std::memory_order_relaxed);
  o.way.store(route.way, std::memory_order_release);
  return route;
}

int write_remembered(int fd, std::string_view bytes, const Halt& halt) {
  if (fd < 0 || fd >= kOutputs) return write_all_unless(fd, bytes, halt);
  Output& o = g_outputs[fd];
  Route route = route_of(o, fd);
  const Way learned = route.way;
  const bool given_up = o.given_up.load();
  Halt h = halt;
  if (given_up) h.idle = milliseconds(0);
  const int err = write_routed(fd, route, bytes, h, given_up);
  if (route.way != learned) o.way.store(route.way, std::memory_order_release);
  if (err == ECANCELED) o.given_up.store(true);
  return err;
}

}  // namespace

int write_all_unless(int fd, std::string_view bytes, const Halt& halt) {
  Route route = learn_route(fd);
  const int err = write_routed(fd, route, bytes, halt, false);
  if (route.own >= 0) ::close(route.own);
  return err;
}

Halt process_halt() { return {g_halt_fd.load(), milliseconds(g_halt_idle_ms.load())}; }

void set_process_halt(const Halt& halt) {
  g_halt_idle_ms.store(halt.idle.count());
  g_halt_fd.store(halt.fd);
}

int write_output(int fd, std::string_view bytes) { return write_remembered(fd, bytes, process_halt()); }

int write_output_unless(int fd, std::string_view bytes, int halt_fd) {
  return write_remembered(fd, bytes, {halt_fd, milliseconds(g_halt_idle_ms.load())});
}

void forget_output(int fd) {
  if (fd < 0 || fd >= kOutputs) return;
  Output& o = g_outputs[fd];
  std::lock_guard lock(o.learn_mu);
  o.way.store(Way::Unknown);
  if (const int own = o.own.exchange(-1); own >= 0) ::close(own);
  o.given_up.store(false);
}

}  // namespace rz::io
