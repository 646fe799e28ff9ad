#include "core/fdio.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Waits until `fd` can take bytes or `halt` becomes readable. False: halted.
bool wait_writable(int fd, int halt) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {halt, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the write that follows reports what is wrong
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

int write_all_unless(int fd, std::string_view bytes, int halt) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // A file or a device that is not a stream never waits for a reader.
  if (!S_ISSOCK(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return write_all(fd, bytes);
  const bool socket = S_ISSOCK(st.st_mode);
  while (!bytes.empty()) {
    ssize_t n;
    if (socket) {
      // Non-blocking for this call only: the descriptor's flags are shared
      // with other processes and stay as they are.
      n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      // Once poll reports room, a pipe takes PIPE_BUF bytes without blocking
      // (a terminal nearly so).
      if (!wait_writable(fd, halt)) return ECANCELED;
      n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_writable(fd, halt)) return ECANCELED;
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace rz::io
