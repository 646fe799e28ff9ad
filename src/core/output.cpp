#include "core/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <utility>
#include <vector>

#include "core/fdio.h"

namespace rz::out {
namespace {

struct Layer {
  std::string buffer;
  Transform transform;
  StreamTransform stream;  // set instead of `transform` for a streaming layer
};

std::recursive_mutex& mu() {
  static std::recursive_mutex m;
  return m;
}
std::vector<Layer>& stack() {
  static std::vector<Layer> s;
  return s;
}
int g_real_fd = 1;
bool g_real_captured = false;
int g_real_errno = 0;  // first failed write to the real standard output

// Remembers the first failure: output that could not be written (a full
// disk, a closed pipe) must not end in a success status. A write given up on
// after a stop is no such failure: the status names the stop.
void write_real_fd(std::string_view bytes) {
  const int err = io::write_output(g_real_fd, bytes);
  if (err != 0 && err != ECANCELED && g_real_errno == 0) g_real_errno = err;
}

// std::cout's buffer: collects bytes and hands them to the stack.
class StackBuf : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      char c = static_cast<char>(ch);
      write(std::string_view(&c, 1));
    }
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    write(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
};

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
        int nfd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nfd >= 0 && nfd != fd) {
          dup2(nfd, fd);
          ::close(nfd);
        }
      }
    }
    int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
    g_real_fd = saved >= 0 ? saved : 1;
    // sync_with_stdio(false) installs fresh buffers on the standard streams,
    // so it must come before std::cout is pointed at the stack.
    std::ios::sync_with_stdio(false);
    // Never destroyed: the standard streams are flushed after every static
    // of ours is gone, and std::cout must not point at a dead buffer then.
    static StackBuf* buf = new StackBuf;
    std::cout.rdbuf(buf);
  });
}

void write(std::string_view bytes) {
  std::lock_guard lock(mu());
  auto& s = stack();
  if (s.empty()) {
    write_real_fd(bytes);
  } else {
    s.back().buffer.append(bytes);
  }
}

size_t push(Transform transform) {
  std::lock_guard lock(mu());
  stack().push_back(Layer{{}, std::move(transform), nullptr});
  return stack().size();
}

size_t push_streaming(StreamTransform transform) {
  std::lock_guard lock(mu());
  stack().push_back(Layer{{}, nullptr, std::move(transform)});
  return stack().size();
}

void pop() {
  std::lock_guard lock(mu());
  auto& s = stack();
  if (s.empty()) return;
  Layer top = std::move(s.back());
  s.pop_back();
  if (top.stream) {
    // The lock is held throughout, so the pieces reach the layer below in
    // one run, as a whole result would.
    top.stream(std::move(top.buffer), [](std::string_view piece) { write(piece); });
    return;
  }
  std::string result = top.transform ? top.transform(std::move(top.buffer)) : std::move(top.buffer);
  write(result);
}

std::string pop_raw() {
  std::lock_guard lock(mu());
  auto& s = stack();
  if (s.empty()) return {};
  std::string bytes = std::move(s.back().buffer);
  s.pop_back();
  return bytes;
}

void unwind_to(size_t depth) {
  std::lock_guard lock(mu());
  while (stack().size() > depth) pop();
}

size_t depth() {
  std::lock_guard lock(mu());
  return stack().size();
}

namespace {
std::mutex& hook_mu() {
  static std::mutex m;
  return m;
}
std::function<void()>& before_real_write() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void set_before_real_write(std::function<void()> hook) {
  std::lock_guard lock(hook_mu());
  before_real_write() = std::move(hook);
}

namespace {
// write_real and write_real_unless: true when `bytes` went into a capture
// layer; otherwise the hook has run and the caller writes.
bool capture_or_run_hook(std::string_view bytes) {
  {
    std::lock_guard lock(mu());
    if (g_real_captured && !stack().empty()) {
      stack().back().buffer.append(bytes);
      return true;
    }
  }
  // Outside the stack's lock: the hook may wait for another thread.
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu());
    hook = before_real_write();
  }
  if (hook) hook();
  return false;
}
}  // namespace

void write_real(std::string_view bytes) {
  if (capture_or_run_hook(bytes)) return;
  std::lock_guard lock(mu());
  write_real_fd(bytes);
}

bool write_real_unless(std::string_view bytes, int halt) {
  if (capture_or_run_hook(bytes)) return true;
  std::lock_guard lock(mu());
  const int err = io::write_output_unless(g_real_fd, bytes, halt);
  if (err == ECANCELED) return false;
  if (err != 0 && g_real_errno == 0) g_real_errno = err;
  return true;
}

void set_real_writes_captured(bool on) {
  std::lock_guard lock(mu());
  g_real_captured = on;
}

int real_stdout_fd() { return g_real_fd; }

int real_write_error() {
  std::lock_guard lock(mu());
  return g_real_errno;
}

void flush() { std::cout.flush(); }

}  // namespace rz::out

namespace rz::errout {
namespace {

std::mutex& sink_mu() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void write(std::string_view bytes) {
  Sink current;
  {
    std::lock_guard lock(sink_mu());
    current = sink();
  }
  if (current) {
    current(bytes);
  } else {
    (void)io::write_output(2, bytes);
  }
}

Sink set_sink(Sink s) {
  std::lock_guard lock(sink_mu());
  return std::exchange(sink(), std::move(s));
}

}  // namespace rz::errout
