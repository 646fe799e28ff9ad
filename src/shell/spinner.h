#pragma once
// The delayed progress spinner on standard error. It exists only when
// standard output and standard error are both terminals at start-up; it is shown after a delay
// (300 ms) unless stopped first, and the first write through the command
// library's writers stops it (stop_writer).
//
// Threads: a start task (waits for the delay or the stop) and, once shown,
// an animation task. stop() may be called from any thread, any number of
// times: the first call does the work, concurrent callers wait until it is
// done, later calls return at once. The start task checks "not stopped" and
// starts the animation under the same lock the stop takes, so the spinner is
// never shown after the stop; the stop joins both tasks without holding that
// lock, and frames are written without any lock, so nothing can deadlock.
// Where a task's thread cannot be made, the spinner is not shown.
// Every write goes through io::write_output: after a stop signal, a
// standard error that takes nothing holds the stop (and its joins) up for
// the idle limit at most.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace rz::shell {

class Spinner {
 public:
  struct Options {
    bool colors = false;  // frame in blue (SGR 34)
    std::chrono::milliseconds delay{300};
    std::chrono::milliseconds frame_time{100};
    int fd = 2;
  };

  // Starts the start task.
  explicit Spinner(const Options& options);
  // Stops (see stop()).
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Once: ends the start task; if the animation runs, stops it, erases its
  // line and shows the cursor again; then writes "\r" ESC "[2K" (also when
  // the spinner was never shown).
  void stop();

  bool shown() const;  // the animation was started at some point

 private:
  void start_task();
  void animate();

  Options options_;
  std::once_flag stop_once_;
  mutable std::mutex mu_;  // guards stopped_, shown_, animating_
  std::condition_variable cv_;
  bool stopped_ = false;
  bool shown_ = false;
  bool end_animation_ = false;
  std::thread starter_;
  std::thread animation_;
};

// The writer the command library uses for help, usage, completion scripts
// and its error lines: the first write runs `stop` (if set), then every
// write goes to descriptor `fd` (through io::write_output).
std::function<void(std::string_view)> stop_writer(std::function<void()> stop, int fd = 2);

}  // namespace rz::shell
