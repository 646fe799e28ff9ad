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
  LineTransform lines;     // how whole lines pass on once the layer is live
  bool live = false;
};

// A live layer passes on a line that never ends once it holds this much, so
// a stream without newlines still runs in bounded memory.
constexpr size_t kLiveHold = size_t{1} << 20;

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
int g_real_errno = 0;            // first failed write to the real standard output
bool g_reader_gone = false;      // a write to the real standard output met EPIPE
thread_local int t_popping = 0;  // layers this thread is popping

// Remembers the first failure: output that could not be written (a full
// disk, a closed pipe) must not end in a success status. A write given up on
// after a stop is no such failure: the status names the stop.
void write_real_fd(std::string_view bytes) {
  const int err = io::write_output(g_real_fd, bytes);
  if (err == EPIPE) g_reader_gone = true;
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

namespace {

std::mutex& hook_mu() {
  static std::mutex m;
  return m;
}
std::function<void()>& before_real_write() {
  static std::function<void()> hook;
  return hook;
}
std::function<void()>& on_reader_gone() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()> hook_copy(std::function<void()>& hook) {
  std::lock_guard lock(hook_mu());
  return hook;
}

// Outside the stack's lock: the hook may wait for another thread.
void run_before_real_write() {
  if (auto hook = hook_copy(before_real_write())) hook();
}

// Outside the stack's lock, as the hook may end the process, which pops
// the layers; never inside a pop, which is that end or a caller's undo.
void tell_if_reader_gone() {
  if (t_popping > 0) return;
  {
    std::lock_guard lock(mu());
    if (!g_reader_gone) return;
  }
  if (auto hook = hook_copy(on_reader_gone())) hook();
}

// Writes into the layer below stack()[index], or the real standard output.
void write_below(size_t index, std::string_view bytes) {
  if (bytes.empty()) return;
  if (index == 0) {
    write_real_fd(bytes);
  } else {
    stack()[index - 1].buffer.append(bytes);
  }
}

// What the live layer on top holds that can go: its whole lines, or all of
// it once it holds too much.
size_t live_ready(const Layer& layer) {
  if (layer.buffer.size() >= kLiveHold) return layer.buffer.size();
  const size_t nl = layer.buffer.rfind('\n');
  return nl == std::string::npos ? 0 : nl + 1;
}

// Passes what the live layer on top holds that can go. Lock held.
void pass_live() {
  auto& s = stack();
  if (s.empty() || !s.back().live) return;
  const size_t ready = live_ready(s.back());
  if (ready == 0) return;
  const size_t index = s.size() - 1;
  std::string lines = s.back().buffer.substr(0, ready);
  s.back().buffer.erase(0, ready);
  // A copy: the transform may write, and the stack may grow meanwhile.
  const LineTransform transform = s.back().lines;
  transform(lines, false, [index](std::string_view piece) { write_below(index, piece); });
}

}  // namespace

void write(std::string_view bytes) {
  bool ready = false;
  {
    std::lock_guard lock(mu());
    auto& s = stack();
    if (s.empty()) {
      write_real_fd(bytes);
    } else {
      Layer& top = s.back();
      top.buffer.append(bytes);
      // Only the new bytes are looked at: a long line written a word at a
      // time costs no more than one written whole.
      ready = top.live && (bytes.find('\n') != std::string_view::npos || top.buffer.size() >= kLiveHold);
    }
  }
  if (ready) {
    // Lines of a live layer are on their way to the real standard output.
    run_before_real_write();
    std::lock_guard lock(mu());
    pass_live();
  }
  tell_if_reader_gone();
}

void pass_open_line() {
  {
    std::lock_guard lock(mu());
    const auto& s = stack();
    if (s.empty() || !s.back().live || s.back().buffer.empty()) return;
  }
  run_before_real_write();
  {
    std::lock_guard lock(mu());
    auto& s = stack();
    if (s.empty() || !s.back().live || s.back().buffer.empty()) return;
    const size_t index = s.size() - 1;
    std::string held = std::move(s.back().buffer);
    s.back().buffer.clear();
    const LineTransform transform = s.back().lines;
    transform(held, false, [index](std::string_view piece) { write_below(index, piece); });
  }
  tell_if_reader_gone();
}

size_t push(Transform transform) {
  std::lock_guard lock(mu());
  stack().push_back(Layer{{}, std::move(transform), nullptr, nullptr});
  return stack().size();
}

size_t push_streaming(StreamTransform transform, LineTransform lines) {
  std::lock_guard lock(mu());
  stack().push_back(Layer{{}, nullptr, std::move(transform), std::move(lines)});
  return stack().size();
}

bool go_live() {
  bool ready = false;
  {
    std::lock_guard lock(mu());
    auto& s = stack();
    if (s.empty()) return true;
    Layer& top = s.back();
    if (!top.lines) return false;
    top.live = true;
    ready = live_ready(top) > 0;
  }
  if (ready) {
    run_before_real_write();
    std::lock_guard lock(mu());
    pass_live();
  }
  tell_if_reader_gone();
  return true;
}

void set_on_reader_gone(std::function<void()> hook) {
  std::lock_guard lock(hook_mu());
  on_reader_gone() = std::move(hook);
}

void pop() {
  std::lock_guard lock(mu());
  auto& s = stack();
  if (s.empty()) return;
  ++t_popping;
  struct Popped {
    ~Popped() { --t_popping; }
  } popped;
  Layer top = std::move(s.back());
  s.pop_back();
  if (top.live) {
    // Its lines went on as they came: the rest follows them the same way.
    top.lines(top.buffer, true, [](std::string_view piece) { write(piece); });
    return;
  }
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
  run_before_real_write();
  return false;
}
}  // namespace

void write_real(std::string_view bytes) {
  if (capture_or_run_hook(bytes)) return;
  {
    std::lock_guard lock(mu());
    write_real_fd(bytes);
  }
  tell_if_reader_gone();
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
