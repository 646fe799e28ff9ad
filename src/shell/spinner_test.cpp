/*
 * Spinner tests that use a pipe as standard error. Each test reads the exact escape sequences
 * written for the delay, the frames and the stop. They also check that eight concurrent
 * stop_writer calls stop once, with no frame written after the stop.
 */
#include "shell/spinner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace rz::shell {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Written by every stop, whether or not the spinner was shown.
constexpr const char* kClear = "\r\x1b[2K";

// A pipe standing in for standard error.
class Sink {
 public:
  Sink() {
    // The read end is made non-blocking so read() drains what is there and returns instead of
    // waiting for more.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Sink() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // The loop ends when the pipe is empty: read then returns -1 with EAGAIN.
  std::string read() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  int fds_[2];
};

// Reads until `what` has appeared (or five seconds have passed): timing on
// a loaded machine is not ours to assume.
std::string read_until(Sink& sink, const std::string& what) {
  std::string out;
  // 500 tries of 10 ms each add up to the five-second cap.
  for (int i = 0; i < 500 && out.find(what) == std::string::npos; ++i) {
    out += sink.read();
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Each search starts at p + 1, so overlapping matches count too.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Spinner, StoppedBeforeTheDelayShowsNothingButTheClearSequence) {
  Sink sink;
  // With a 10 s delay, stop must wake the start task's wait rather than sit out the delay.
  Spinner s({.delay = 10s, .fd = sink.fd()});
  s.stop();  // returns at once, although the delay is long
  EXPECT_FALSE(s.shown());
  EXPECT_EQ(sink.read(), kClear);
}

TEST(Spinner, ShownAfterTheDelayThenErasedWithCursorBack) {
  Sink sink;
  Spinner s({.colors = true, .delay = 20ms, .frame_time = 10ms, .fd = sink.fd()});
  // Waiting for the second frame proves the animation loops.
  std::string out = read_until(sink, "⠙");
  s.stop();
  EXPECT_TRUE(s.shown());
  out += sink.read();
  EXPECT_THAT(out, StartsWith("\x1b[?25l"));
  EXPECT_THAT(out, HasSubstr("\x1b[34m⠋\x1b[0m Processing..."));
  EXPECT_THAT(out, HasSubstr("\x1b[34m⠙\x1b[0m Processing..."));
  // The stop erases the frame, shows the cursor again, then clears the line.
  EXPECT_THAT(out, EndsWith("\r\x1b[K\x1b[?25h\r\x1b[2K"));
}

TEST(Spinner, PlainFramesWhenColoursAreOff) {
  Sink sink;
  Spinner s({.delay = 0ms, .frame_time = 10ms, .fd = sink.fd()});
  std::string out = read_until(sink, "Processing...");
  s.stop();
  out += sink.read();
  EXPECT_THAT(out, HasSubstr("⠋ Processing..."));
  EXPECT_THAT(out, Not(HasSubstr("\x1b[34m")));
}

// Writers on many threads: one stop, its clear sequence before any text,
// no frame after it, and nothing hangs.
TEST(Spinner, ConcurrentStopWritersStopOnce) {
  for (int round = 0; round < 20; ++round) {
    Sink sink;
    // Delays of 0, 1 and 2 ms vary whether the stop lands before or after the spinner is shown.
    Spinner s({.delay = std::chrono::milliseconds(round % 3), .frame_time = 1ms, .fd = sink.fd()});
    auto write = stop_writer([&s] { s.stop(); }, sink.fd());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) writers.emplace_back([&write] { write("x"); });
    for (auto& t : writers) t.join();
    std::string out = sink.read();
    // There is exactly one clear sequence although eight writers each call stop: call_once runs
    // the work once.
    ASSERT_EQ(count(out, kClear), 1u) << out;
    size_t clear = out.find(kClear);
    // The clear sequence is 5 bytes ("\r", ESC, "[2K"), so the first x must follow it directly.
    EXPECT_EQ(out.find('x'), clear + 5) << "text before the clear sequence: " << out;
    // Only the eight x's follow: concurrent stop callers wait until the first stop finishes, so no
    // text and no frame come after it.
    EXPECT_EQ(out.substr(clear), std::string(kClear) + "xxxxxxxx");
  }
}

TEST(StopWriter, WithoutSpinnerOnlyWrites) {
  Sink sink;
  // A null stop function is skipped, and the bytes are written unchanged.
  auto write = stop_writer(nullptr, sink.fd());
  write("help\n");
  EXPECT_EQ(sink.read(), "help\n");
}

}  // namespace
}  // namespace rz::shell
