#include "shell/spinner.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/fdio.h"

namespace rz::shell {
namespace {

const char* const kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kText = " Processing...";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\r\x1b[K";
constexpr std::string_view kClearLine = "\r\x1b[2K";

}  // namespace

Spinner::Spinner(const Options& options) : options_(options) {
  // Where no thread can be made (a user at its process limit), there is no
  // spinner, and the command goes on without it.
  try {
    starter_ = std::thread([this] { start_task(); });
  } catch (const std::system_error&) {
  }
}

Spinner::~Spinner() { stop(); }

bool Spinner::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void Spinner::start_task() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, options_.delay, [this] { return stopped_; });
  if (stopped_) return;
  // Still under the stop's lock: a stop that comes now waits until the
  // animation exists and then ends it.
  try {
    animation_ = std::thread([this] { animate(); });
    shown_ = true;
  } catch (const std::system_error&) {
  }
}

void Spinner::animate() {
  io::write_output(options_.fd, kHideCursor);
  std::string frame;
  for (size_t i = 0;; ++i) {
    frame.assign(kEraseLine);
    if (options_.colors) {
      frame.append("\x1b[34m").append(kFrames[i % 10]).append("\x1b[0m");
    } else {
      frame.append(kFrames[i % 10]);
    }
    frame.append(kText);
    // Written without holding mu_, so a stop waiting to join never blocks
    // this thread.
    io::write_output(options_.fd, frame);
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, options_.frame_time, [this] { return end_animation_; })) return;
  }
}

void Spinner::stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (starter_.joinable()) starter_.join();
    bool was_shown;
    {
      std::lock_guard lock(mu_);
      end_animation_ = true;
      was_shown = shown_;
    }
    cv_.notify_all();
    if (animation_.joinable()) animation_.join();
    if (was_shown) {
      std::string end(kEraseLine);
      end.append(kShowCursor);
      io::write_output(options_.fd, end);
    }
    io::write_output(options_.fd, kClearLine);
  });
}

std::function<void(std::string_view)> stop_writer(std::function<void()> stop, int fd) {
  return [stop = std::move(stop), fd](std::string_view bytes) {
    if (stop) stop();
    io::write_output(fd, bytes);
  };
}

}  // namespace rz::shell
