// The stoppable writer on every kind of output a process meets: what a
// reader gets, and when a reader that takes nothing is given up on.
#include "core/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace rz::io {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whose the writing process is: ours (root in CI: the terminal can be opened
// anew), or an unprivileged user's, who cannot open the root-owned terminal
// again (as under `su`, `sudo -u`, or with /proc not mounted).
enum class Writer { Us, OtherUser };

struct Ends {
  int read = -1;   // the reader's side; -1 for a file or the null device
  int write = -1;  // what the writer writes to
  ~Ends() {
    for (int fd : {read, write}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// A pseudo-terminal in raw mode, so the bytes read are the bytes written.
bool open_terminal(Ends& e, bool to_master) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  e.read = to_master ? slave : master;
  e.write = to_master ? master : slave;
  return true;
}

struct Kind {
  const char* name;
  std::function<bool(Ends&)> open;
};

const Kind kPipe{"pipe", [](Ends& e) {
                   int p[2];
                   if (::pipe2(p, O_CLOEXEC) != 0) return false;
                   e.read = p[0], e.write = p[1];
                   return true;
                 }};
const Kind kSocket{"socket", [](Ends& e) {
                     int p[2];
                     if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return false;
                     e.read = p[0], e.write = p[1];
                     return true;
                   }};
const Kind kTerminal{"terminal", [](Ends& e) { return open_terminal(e, false); }};
// Written from the master side: a character device that is polled.
const Kind kTerminalMaster{"terminal's master side", [](Ends& e) { return open_terminal(e, true); }};
const Kind kFile{"file", [](Ends& e) {
                   char path[] = "/tmp/fdio_test.XXXXXX";
                   e.write = ::mkstemp(path);
                   if (e.write < 0) return false;
                   ::unlink(path);
                   return true;
                 }};
const Kind kNull{"null device",
                 [](Ends& e) { return (e.write = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) >= 0; }};

std::string payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

int status_flags(int fd) { return ::fcntl(fd, F_GETFL); }

// What one write_all_unless call gave.
struct Outcome {
  int err = -1;
  std::chrono::milliseconds after_halt{0};  // from the halt to the call's return
  bool flags_kept = true;
  std::chrono::microseconds cpu{0};  // the writing process's time
};

std::chrono::microseconds cpu_time(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Writes `bytes` to e.write with a halt raised `halt_after` into the call
// (never when negative), in a child forked before any thread of the test
// starts, as `writer`: a write that never returns is then a failure, not a
// test that hangs.
Outcome write_with_halt(const Ends& e, const std::string& bytes, Writer writer,
                        std::chrono::milliseconds halt_after, std::chrono::milliseconds idle,
                        const std::function<void()>& reader) {
  constexpr auto kNeverReturned = 30s;
  int halt[2];
  EXPECT_EQ(::pipe2(halt, O_CLOEXEC), 0);
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const int flags_before = status_flags(e.write);
  Outcome o;
  const pid_t child = ::fork();
  if (child == 0) {
    if (writer == Writer::OtherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(120);
    const int err = write_all_unless(e.write, bytes, {halt[0], idle});
    const int64_t cpu = cpu_time(RUSAGE_SELF).count();
    [[maybe_unused]] ssize_t n = ::write(report[1], &cpu, sizeof cpu);
    ::_exit(err == 0 ? 0 : err == ECANCELED ? 100 : 110);
  }
  EXPECT_GT(child, 0);
  ::close(report[1]);
  std::thread read_thread(reader);
  Clock::time_point halted_at = Clock::time_point::max();
  std::thread halter([&] {
    if (halt_after < 0ms) return;
    std::this_thread::sleep_for(halt_after);
    halted_at = Clock::now();
    [[maybe_unused]] ssize_t n = ::write(halt[1], "h", 1);
  });
  // The report comes as the child ends.
  pollfd p = {report[0], POLLIN, 0};
  int64_t cpu = 0;
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kNeverReturned).count())) == 1 &&
      ::read(report[0], &cpu, sizeof cpu) == sizeof cpu) {
    o.cpu = std::chrono::microseconds(cpu);
  } else {
    ADD_FAILURE() << "the write never returned";
    ::kill(child, SIGKILL);
  }
  const auto done = Clock::now();
  int status = 0;
  ::waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.err = code == 0 ? 0 : code == 100 ? ECANCELED : -code;
  halter.join();
  if (halted_at != Clock::time_point::max())
    o.after_halt = std::chrono::duration_cast<std::chrono::milliseconds>(done - halted_at);
  o.flags_kept = status_flags(e.write) == flags_before;
  ::close(halt[1]);
  read_thread.join();
  for (int fd : {halt[0], report[0]}) ::close(fd);
  return o;
}

// Reads everything until `expected` bytes arrived (or the output ends, or
// nothing came for a while: a writer that never returned).
std::function<void()> read_all(int fd, size_t expected, std::string& got,
                               std::chrono::milliseconds pause = 0ms) {
  return [fd, expected, &got, pause] {
    std::this_thread::sleep_for(pause);
    char buf[65536];
    while (got.size() < expected) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  };
}

// The other user must be able to become someone: only where we are root.
bool can_change_user() { return ::geteuid() == 0; }

TEST(StoppableWriter, AReaderThatTakesBytesGetsThemAll) {
  struct Case {
    const Kind& kind;
    Writer writer;
    std::chrono::milliseconds halt_after;  // negative: no halt
    std::chrono::milliseconds reader_pause;
  };
  const Case cases[] = {
      {kPipe, Writer::Us, -1ms, 0ms},
      {kSocket, Writer::Us, -1ms, 0ms},
      {kTerminal, Writer::Us, -1ms, 0ms},
      {kTerminalMaster, Writer::Us, -1ms, 0ms},
      {kTerminal, Writer::OtherUser, -1ms, 0ms},
      {kFile, Writer::Us, -1ms, 0ms},
      {kNull, Writer::Us, -1ms, 0ms},
      // Without a halt a reader that pauses far past the idle limit is
      // waited for; after one, a reader that drains is never given up.
      {kPipe, Writer::Us, -1ms, 600ms},
      {kTerminal, Writer::Us, -1ms, 600ms},
      {kTerminal, Writer::OtherUser, -1ms, 600ms},
      {kPipe, Writer::Us, 0ms, 100ms},
      {kSocket, Writer::Us, 0ms, 100ms},
      {kTerminal, Writer::Us, 0ms, 100ms},
      {kTerminalMaster, Writer::Us, 0ms, 100ms},
      {kTerminal, Writer::OtherUser, 0ms, 100ms},
  };
  const std::string bytes = payload(3 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + (c.writer == Writer::OtherUser ? ", another user's" : "") +
                 (c.halt_after >= 0ms ? ", halted" : "") + ", reader pausing " +
                 std::to_string(c.reader_pause.count()) + " ms");
    if (c.writer == Writer::OtherUser && !can_change_user()) continue;
    Ends e;
    ASSERT_TRUE(c.kind.open(e)) << std::strerror(errno);
    std::string got;
    const size_t expected = e.read >= 0 ? bytes.size() : 0;
    Outcome o = write_with_halt(e, bytes, c.writer, c.halt_after, 200ms,
                                read_all(e.read, expected, got, c.reader_pause));
    EXPECT_EQ(o.err, 0);
    EXPECT_TRUE(o.flags_kept);
    if (e.read >= 0) {
      EXPECT_EQ(got.size(), bytes.size());
      EXPECT_TRUE(got == bytes) << "the bytes differ";
    } else if (std::string(c.kind.name) == "file") {
      ASSERT_EQ(::lseek(e.write, 0, SEEK_END), static_cast<off_t>(bytes.size()));
      std::string back(bytes.size(), '\0');
      ASSERT_EQ(::pread(e.write, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
      EXPECT_TRUE(back == bytes) << "the file differs";
    }
  }
}

// After the halt an output that takes nothing is given up on once the idle
// limit has passed, whatever its kind, and waiting for it costs no busy loop:
// a terminal another user writes to (which cannot be opened anew) and one
// suspended with Ctrl-S included.
TEST(StoppableWriter, AnOutputThatTakesNothingIsGivenUpAfterTheIdleLimit) {
  struct Case {
    const Kind& kind;
    Writer writer;
    bool suspended;  // the terminal's output stopped as by Ctrl-S
  };
  const Case cases[] = {
      {kPipe, Writer::Us, false},           {kSocket, Writer::Us, false},
      {kTerminal, Writer::Us, false},       {kTerminal, Writer::Us, true},
      {kTerminalMaster, Writer::Us, false}, {kTerminal, Writer::OtherUser, false},
      {kTerminal, Writer::OtherUser, true},
  };
  constexpr auto kIdle = 300ms;
  const std::string bytes = payload(4 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + (c.writer == Writer::OtherUser ? ", another user's" : "") +
                 (c.suspended ? ", suspended" : ""));
    if (c.writer == Writer::OtherUser && !can_change_user()) continue;
    Ends e;
    ASSERT_TRUE(c.kind.open(e)) << std::strerror(errno);
    if (c.suspended) {
      ASSERT_EQ(::tcflow(e.write, TCOOFF), 0);
    }
    Outcome o = write_with_halt(e, bytes, c.writer, 400ms, kIdle, [] {});
    EXPECT_EQ(o.err, ECANCELED);
    EXPECT_GE(o.after_halt, kIdle - 10ms) << "given up before the idle limit";
    EXPECT_LT(o.after_halt, kIdle + 2s) << "held up past the idle limit";
    EXPECT_LT(o.cpu, 150ms) << "a busy loop while the output took nothing";
    EXPECT_TRUE(o.flags_kept);
  }
}

// write_output learns an output's way once: an output given up on is given
// up on at once next time, and one its owner has pointed elsewhere (dup2,
// then forget_output) is written where it now points.
TEST(StoppableWriter, WriteOutputRemembersEachOutput) {
  int halt[2];
  ASSERT_EQ(::pipe2(halt, O_CLOEXEC), 0);
  const Halt before = process_halt();
  set_process_halt({halt[0], 200ms});
  Ends terminal;
  ASSERT_TRUE(kTerminal.open(terminal));
  const int out = ::fcntl(terminal.write, F_DUPFD_CLOEXEC, 3);
  ASSERT_LT(out, 64);
  EXPECT_EQ(write_output(out, "to the terminal\n"), 0);
  char buf[64];
  EXPECT_EQ(::read(terminal.read, buf, sizeof buf), 16);

  // Given up once: later writes do not wait another idle limit.
  ASSERT_EQ(::write(halt[1], "h", 1), 1);
  const std::string big = payload(1 << 20);
  EXPECT_EQ(write_output(out, big), ECANCELED);
  const auto start = Clock::now();
  EXPECT_EQ(write_output(out, big), ECANCELED);
  EXPECT_LT(Clock::now() - start, 150ms);

  // Pointed at a pipe: the bytes go there, not to the terminal.
  Ends pipe;
  ASSERT_TRUE(kPipe.open(pipe));
  ASSERT_GE(::dup3(pipe.write, out, O_CLOEXEC), 0);
  forget_output(out);
  EXPECT_EQ(write_output(out, "to the pipe\n"), 0);
  EXPECT_EQ(::read(pipe.read, buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf, 12), "to the pipe\n");

  set_process_halt(before);
  ::close(out);
  ::close(halt[0]);
  ::close(halt[1]);
}

}  // namespace
}  // namespace rz::io
