#include "core/fdio.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

// How write_all_unless hands bytes over without blocking on the reader.
enum class Way {
  NoWait,    // one call that takes what fits (pipes and sockets on current kernels)
  Socket,    // send for this call only non-blocking
  Terminal,  // a non-blocking description of our own of the terminal
  Polled,    // poll for room, then a piece that room takes at once
  Plain,     // a file or device that never waits for a reader
};

// `own` receives the terminal's own description for Way::Terminal.
Way way_without_nowait(int fd, int& own) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Way::Plain;  // the write reports what is wrong
  if (S_ISSOCK(st.st_mode)) return Way::Socket;
  unsigned pty_number = 0;
  // The descriptor's flags are shared with other processes; a description
  // opened anew is ours to make non-blocking. Not for the master side of a
  // pseudo-terminal, whose opening makes a new one.
  if (S_ISCHR(st.st_mode) && ::isatty(fd) == 1 && ::ioctl(fd, TIOCGPTN, &pty_number) != 0) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat own_st {};
    if (own >= 0 && ::fstat(own, &own_st) == 0 && own_st.st_rdev == st.st_rdev) return Way::Terminal;
    if (own >= 0) ::close(own);
    own = -1;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return Way::Polled;
  return Way::Plain;
}

// The halt and the idle clock of one write.
class Waiter {
 public:
  Waiter(int fd, const Halt& halt) : fd_(fd), halt_(halt) {}

  void took_bytes() {
    if (halted_) since_ = Clock::now();
  }

  // Waits until `fd` can take bytes. False: halted, and `fd` has taken
  // nothing since the halt or its last byte for the idle limit.
  //
  // A pseudo-terminal whose other side is not read goes on reporting room
  // it does not have, so for a terminal (room_shown false) this waits a
  // moment instead and the caller tries again.
  bool wait(bool room_shown = true) {
    constexpr int kRetryMs = 10;
    for (;;) {
      if (!halted_) {
        pollfd fds[2] = {{room_shown ? fd_ : -1, POLLOUT, 0}, {halt_.fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, room_shown ? -1 : kRetryMs);
        if (n < 0) {
          if (errno == EINTR) continue;
          return true;  // the write that follows reports what is wrong
        }
        // Room goes first: a reader that is taking bytes is never given up.
        if (fds[0].revents != 0 || n == 0) return true;
        if (fds[1].revents != 0) {
          halted_ = true;
          since_ = Clock::now();
        }
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(halt_.idle - (Clock::now() - since_));
      if (left.count() <= 0) {
        if (room_shown) {
          pollfd p = {fd_, POLLOUT, 0};
          return ::poll(&p, 1, 0) != 0;
        }
        return false;
      }
      pollfd p = {room_shown ? fd_ : -1, POLLOUT, 0};
      const int ms = static_cast<int>(std::min<int64_t>(left.count(), room_shown ? INT_MAX : kRetryMs));
      const int n = ::poll(&p, 1, ms);
      if (n < 0 && errno != EINTR) return true;
      if (n > 0 || (n == 0 && !room_shown)) return true;
    }
  }

 private:
  int fd_;
  const Halt& halt_;
  bool halted_ = false;
  Clock::time_point since_;
};

}  // namespace

int write_all_unless(int fd, std::string_view bytes, const Halt& halt) {
  Way way = Way::NoWait;
  bool way_checked = false;
  int own = -1;  // Way::Terminal's description
  struct CloseOwn {
    int& fd;
    ~CloseOwn() {
      if (fd >= 0) ::close(fd);
    }
  } close_own{own};
  Waiter waiter(fd, halt);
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
        n = ::write(own, bytes.data(), bytes.size());
        break;
      case Way::Polled:
        if (!waiter.wait()) return ECANCELED;
        // Once poll reports room, a pipe takes PIPE_BUF bytes without
        // blocking.
        n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
        break;
      case Way::Plain:
        return write_all(fd, bytes);
    }
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      waiter.took_bytes();
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (way == Way::NoWait && !way_checked) {
      // The first refusal tells whether this output knows the one-call form,
      // and whether it can wait for a reader at all (a file that would wait
      // for the disk is written plainly).
      way_checked = true;
      const Way other = way_without_nowait(fd, own);
      if (err != EAGAIN || other == Way::Plain || other == Way::Terminal) {
        way = other;
        continue;
      }
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    if (way != Way::Polled && !waiter.wait(way != Way::Terminal)) return ECANCELED;
  }
  return 0;
}

namespace {

std::atomic<int> g_halt_fd{-1};
std::atomic<int64_t> g_halt_idle_ms{2000};

// The outputs write_output gave up on, by descriptor (the process's outputs
// have small numbers; a larger one is simply not remembered).
constexpr int kRemembered = 64;
std::atomic<bool> g_given_up[kRemembered];

}  // namespace

Halt process_halt() { return {g_halt_fd.load(), std::chrono::milliseconds(g_halt_idle_ms.load())}; }

void set_process_halt(const Halt& halt) {
  g_halt_idle_ms.store(halt.idle.count());
  g_halt_fd.store(halt.fd);
}

int write_output(int fd, std::string_view bytes) {
  Halt halt = process_halt();
  const bool remembered = fd >= 0 && fd < kRemembered;
  if (remembered && g_given_up[fd].load()) halt.idle = std::chrono::milliseconds(0);
  const int err = write_all_unless(fd, bytes, halt);
  if (err == ECANCELED && remembered) g_given_up[fd].store(true);
  return err;
}

}  // namespace rz::io
