#include "core/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/exit.h"
#include "core/output.h"
#include "core/thread.h"

namespace rz {

// The watch of the real standard output's reader, shared by the guard and
// its thread; the last of them closes the wake pipe.
struct FollowedStream::ReaderWatch {
  int out_fd = -1;
  int wake[2] = {-1, -1};
  ~ReaderWatch() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

int g_depth = 0;  // guards alive (main thread only)

[[noreturn]] void end_reader_gone() { exit_process(128 + SIGPIPE); }

void* watch_reader(void* arg) {
  auto* held = static_cast<std::shared_ptr<FollowedStream::ReaderWatch>*>(arg);
  const std::shared_ptr<FollowedStream::ReaderWatch> w = std::move(*held);
  delete held;
  // No events asked for: a pipe without readers still reports POLLERR, a
  // socket its peer closed POLLHUP.
  pollfd p[2] = {{w->out_fd, 0, 0}, {w->wake[0], POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (p[1].revents != 0 || (p[0].revents & POLLNVAL) != 0) return nullptr;
    if ((p[0].revents & (POLLERR | POLLHUP)) != 0) end_reader_gone();
  }
}

// Only a pipe or a socket tells of its reader without a write.
bool reader_can_be_watched(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

FollowedStream::FollowedStream() {
  live_ = out::go_live();
  if (!live_ || g_depth++ > 0) return;
  outermost_ = true;
  out::set_on_reader_gone([] { end_reader_gone(); });
  const int fd = out::real_stdout_fd();
  if (!reader_can_be_watched(fd)) return;
  auto w = std::make_shared<ReaderWatch>();
  w->out_fd = fd;
  if (::pipe2(w->wake, O_CLOEXEC) != 0) return;
  auto* arg = new std::shared_ptr<ReaderWatch>(w);
  // Without a thread, the first write after the reader left still ends it.
  if (!core::start_detached(watch_reader, arg)) {
    delete arg;
    return;
  }
  watch_ = std::move(w);
}

FollowedStream::~FollowedStream() {
  if (!live_) return;
  --g_depth;
  if (!outermost_) return;
  out::set_on_reader_gone(nullptr);
  if (watch_) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(watch_->wake[1], &byte, 1);
  }
}

}  // namespace rz
