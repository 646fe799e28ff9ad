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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/runner.h"

namespace rz::io {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whose the writing process is: ours (root in CI: the terminal can be opened
// anew), or an unprivileged user's, who cannot open the root-owned terminal
// again (as under `su`, `sudo -u`, or with /proc not mounted); and, for the
// latter, whether the user's signal queue has no room left (RLIMIT_SIGPENDING
// 0: no real-time signal can be queued and no timer made), or whether no
// thread can be made for it (RLIMIT_NPROC reached: no cutter).
enum class Writer { Us, OtherUser, OtherUserNoSignalQueue, OtherUserNoThread };
constexpr int kNobody = 65534;

std::string writer_name(Writer w) {
  switch (w) {
    case Writer::Us:
      return "";
    case Writer::OtherUser:
      return ", another user's";
    case Writer::OtherUserNoSignalQueue:
      return ", another user's with no room in the signal queue";
    case Writer::OtherUserNoThread:
      return ", another user's with no thread to spare";
  }
  return "";
}

// Whether a row written as `writer` can run here; says so when it cannot.
bool can_write_as(Writer writer, const std::string& row) {
  if (writer == Writer::Us || ::geteuid() == 0) return true;
  test::skip_row(row, "only root can write as another user");
  return false;
}

// In the forked writer: becomes who `writer` names.
bool become(Writer writer) {
  if (writer == Writer::OtherUserNoSignalQueue) {
    const rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) return false;
  }
  if (writer == Writer::OtherUserNoThread) {
    // The writer itself is the user's one process.
    const rlimit one = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return false;
  }
  return writer == Writer::Us || test::become_user(kNobody);
}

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
  // The writing process's CPU time, and how often it went to sleep: a writer
  // that waits on a clock rather than on the output wakes many times.
  struct Usage {
    int64_t cpu_us = 0;
    int64_t sleeps = 0;
  } usage;
};

Outcome::Usage usage_of_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec,
          u.ru_nvcsw};
}

// Writes `bytes` to e.write with a halt raised `halt_after` into the call
// (before it when 0, never when negative), in a child forked before any thread of the test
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
  Clock::time_point halted_at = Clock::time_point::max();
  if (halt_after == 0ms) {
    halted_at = Clock::now();
    EXPECT_EQ(::write(halt[1], "h", 1), 1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (!become(writer)) ::_exit(120);
    const int err = write_all_unless(e.write, bytes, {halt[0], idle});
    const Outcome::Usage usage = usage_of_self();
    [[maybe_unused]] ssize_t n = ::write(report[1], &usage, sizeof usage);
    ::_exit(err == 0 ? 0 : err == ECANCELED ? 100 : 110);
  }
  EXPECT_GT(child, 0);
  ::close(report[1]);
  std::thread read_thread(reader);
  std::thread halter([&] {
    if (halt_after <= 0ms) return;
    std::this_thread::sleep_for(halt_after);
    halted_at = Clock::now();
    [[maybe_unused]] ssize_t n = ::write(halt[1], "h", 1);
  });
  // The report comes as the child ends.
  pollfd p = {report[0], POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kNeverReturned).count())) != 1 ||
      ::read(report[0], &o.usage, sizeof o.usage) != sizeof o.usage) {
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

// Reads until `expected` bytes arrived, and no more (or the output ends, or
// nothing came for a while: a writer that never returned).
std::function<void()> read_all(int fd, size_t expected, std::string& got,
                               std::chrono::milliseconds pause = 0ms) {
  return [fd, expected, &got, pause] {
    std::this_thread::sleep_for(pause);
    char buf[65536];
    while (got.size() < expected) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, expected - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  };
}

// Reads `at_a_time` bytes every 100 ms until `expected` bytes arrived: a
// slow link, a serial console. Each read takes less than a terminal's line
// discipline holds, so the kernel wakes no writer for it.
std::function<void()> read_slowly(int fd, size_t expected, std::string& got, size_t at_a_time) {
  return [fd, expected, &got, at_a_time] {
    char buf[65536];
    while (got.size() < expected) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t n = ::read(fd, buf, std::min({sizeof buf, at_a_time, expected - got.size()}));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(100ms);
    }
  };
}

TEST(StoppableWriter, AReaderThatTakesBytesGetsThemAll) {
  struct Case {
    const Kind& kind;
    Writer writer;
    std::chrono::milliseconds halt_after;  // negative: no halt
    std::chrono::milliseconds reader_pause;
    size_t slowly = 0;  // > 0: the reader takes this many bytes every 100 ms
  };
  const Case cases[] = {
      {kPipe, Writer::Us, -1ms, 0ms},
      {kSocket, Writer::Us, -1ms, 0ms},
      {kTerminal, Writer::Us, -1ms, 0ms},
      {kTerminalMaster, Writer::Us, -1ms, 0ms},
      {kTerminal, Writer::OtherUser, -1ms, 0ms},
      {kTerminal, Writer::OtherUserNoSignalQueue, -1ms, 0ms},
      {kFile, Writer::Us, -1ms, 0ms},
      {kNull, Writer::Us, -1ms, 0ms},
      // Without a halt a reader that pauses past the idle limit is waited
      // for; after one, a reader that drains is never given up.
      {kPipe, Writer::Us, -1ms, 1500ms},
      {kTerminal, Writer::Us, -1ms, 1500ms},
      {kTerminal, Writer::OtherUser, -1ms, 1500ms},
      {kPipe, Writer::Us, 0ms, 100ms},
      {kSocket, Writer::Us, 0ms, 100ms},
      {kTerminal, Writer::Us, 0ms, 100ms},
      {kTerminalMaster, Writer::Us, 0ms, 100ms},
      {kTerminal, Writer::OtherUser, 0ms, 100ms},
      {kTerminal, Writer::OtherUserNoThread, -1ms, 0ms},
      {kTerminal, Writer::OtherUserNoThread, 0ms, 100ms},
      // After the halt, a reader too slow to pass the terminal's buffers
      // within the idle limit, whose reads wake no writer.
      {kTerminal, Writer::Us, 0ms, 0ms, 1 << 10},
      {kTerminal, Writer::OtherUser, 0ms, 0ms, 1 << 10},
      {kTerminal, Writer::OtherUserNoThread, 0ms, 0ms, 1 << 10},
  };
  // The program's own: after the halt a writer with no thread to spare must
  // pass a terminal's buffers within it, a byte a write, on a busy machine.
  constexpr auto kIdle = kDefaultIdle;
  const std::string most = payload(3 << 20);
  // With no thread to spare a terminal is written a byte at a time: enough
  // to pass its buffers several times.
  const std::string few = payload(256 << 10);
  // Two idle limits' worth for a slow reader, beyond what the terminal holds.
  const std::string slow = payload(40 << 10);
  for (const Case& c : cases) {
    const std::string& bytes = c.slowly > 0 ? slow : c.writer == Writer::OtherUserNoThread ? few : most;
    const std::string row =
        std::string(c.kind.name) + writer_name(c.writer) + (c.halt_after >= 0ms ? ", halted" : "") +
        (c.slowly > 0 ? ", reader taking " + std::to_string(c.slowly) + " bytes every 100 ms"
                      : ", reader pausing " + std::to_string(c.reader_pause.count()) + " ms");
    SCOPED_TRACE(row);
    if (!can_write_as(c.writer, row)) continue;
    Ends e;
    ASSERT_TRUE(c.kind.open(e)) << std::strerror(errno);
    std::string got;
    const size_t expected = e.read >= 0 ? bytes.size() : 0;
    Outcome o = write_with_halt(e, bytes, c.writer, c.halt_after, kIdle,
                                c.slowly > 0 ? read_slowly(e.read, expected, got, c.slowly)
                                             : read_all(e.read, expected, got, c.reader_pause));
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
// limit has passed, whatever its kind, and not much later: a terminal nobody
// reads still takes a few KiB into the kernel's buffers at some moment, and
// those bytes are no reader's. A terminal another user writes to (which
// cannot be opened anew) is given up on even where no signal can be queued
// (so that no timer can be made), and where its reader took a little after
// the halt, so that it shows room for less than a write. Waiting costs no
// busy loop and no clock: the writer sleeps a few times, not once every few
// milliseconds (a terminal suspended with Ctrl-S included).
TEST(StoppableWriter, AnOutputThatTakesNothingIsGivenUpAfterTheIdleLimit) {
  struct Case {
    const Kind& kind;
    Writer writer;
    std::chrono::milliseconds halt_after;  // 0: before the first write
    bool suspended = false;                // the terminal's output stopped as by Ctrl-S
    size_t reader_takes = 0;               // bytes the reader takes after the halt, before it stops
  };
  constexpr auto kLater = 400ms;
  const Case cases[] = {
      {kPipe, Writer::Us, kLater},
      {kSocket, Writer::Us, kLater},
      {kTerminal, Writer::Us, kLater},
      // Filled after the halt: the kernel's buffers take their few KiB
      // while the writer waits.
      {kTerminal, Writer::Us, 0ms},
      {kTerminal, Writer::Us, kLater, true},
      {kTerminal, Writer::Us, kLater, false, 1500},
      {kTerminalMaster, Writer::Us, kLater},
      {kTerminal, Writer::OtherUser, kLater},
      {kTerminal, Writer::OtherUser, 0ms},
      {kTerminal, Writer::OtherUser, kLater, true},
      {kTerminal, Writer::OtherUser, kLater, false, 1500},
      {kTerminal, Writer::OtherUserNoSignalQueue, kLater, false, 1500},
      {kTerminalMaster, Writer::OtherUserNoSignalQueue, kLater, false, 1500},
      {kTerminal, Writer::OtherUserNoThread, kLater},
      {kTerminal, Writer::OtherUserNoThread, kLater, true},
      {kTerminal, Writer::OtherUserNoThread, kLater, false, 1500},
  };
  constexpr auto kIdle = kDefaultIdle;  // the program's own
  constexpr auto kReaderAfterHalt = 200ms;
  const std::string bytes = payload(4 << 20);
  for (const Case& c : cases) {
    const std::string row = std::string(c.kind.name) + writer_name(c.writer) +
                            (c.halt_after == 0ms ? ", halted first" : "") +
                            (c.suspended ? ", suspended" : "") +
                            (c.reader_takes > 0 ? ", " + std::to_string(c.reader_takes) + " bytes read" : "");
    SCOPED_TRACE(row);
    if (!can_write_as(c.writer, row)) continue;
    Ends e;
    ASSERT_TRUE(c.kind.open(e)) << std::strerror(errno);
    if (c.suspended) {
      ASSERT_EQ(::tcflow(e.write, TCOOFF), 0);
    }
    std::string got;
    const auto reader = c.reader_takes == 0
                            ? std::function<void()>([] {})
                            : read_all(e.read, c.reader_takes, got, c.halt_after + kReaderAfterHalt);
    const auto last_take = c.reader_takes == 0 ? 0ms : kReaderAfterHalt;
    Outcome o = write_with_halt(e, bytes, c.writer, c.halt_after, kIdle, reader);
    EXPECT_EQ(o.err, ECANCELED);
    EXPECT_GE(o.after_halt, kIdle - 10ms) << "given up before the idle limit";
    EXPECT_LT(o.after_halt, last_take + kIdle + 1s) << "held up past the idle limit";
    // With no thread to spare, filling the terminal a byte at a time before
    // the halt costs more.
    EXPECT_LT(o.usage.cpu_us, c.writer == Writer::OtherUserNoThread ? 400'000 : 150'000)
        << "a busy loop while the output took nothing";
    EXPECT_LT(o.usage.sleeps, 80) << "woke on a clock while the output took nothing";
    EXPECT_TRUE(o.flags_kept);
  }
}

// Reads what `fd` has within `limit`: a writer that wrote nothing there
// fails the test instead of hanging it.
std::string read_within(int fd, std::chrono::milliseconds limit = 2000ms) {
  pollfd p = {fd, POLLIN, 0};
  char buf[256];
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Reads what `fd` has until it has had nothing for a while.
std::string drain(int fd) {
  std::string all;
  for (std::string got; !(got = read_within(fd, 200ms)).empty();) all += got;
  return all;
}

// write_output learns an output's way once: an output given up on is given
// up on at once next time, also through another descriptor that names the
// same terminal (standard output and standard error), whether that was
// written before or is written first afterwards, and nothing more reaches
// it, room or not (what it shows stays a prefix of what was written); and
// one its owner has pointed elsewhere (dup2, then forget_output) is written
// where it now points.
TEST(StoppableWriter, WriteOutputRemembersEachOutput) {
  int halt[2];
  ASSERT_EQ(::pipe2(halt, O_CLOEXEC), 0);
  const Halt before = process_halt();
  set_process_halt({halt[0], 1000ms});
  Ends terminal;
  ASSERT_TRUE(kTerminal.open(terminal));
  const int out = ::fcntl(terminal.write, F_DUPFD_CLOEXEC, 3);
  // The same terminal opened apart, as a shell opens standard error.
  const std::string path = "/proc/self/fd/" + std::to_string(terminal.write);
  const int err = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int later = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_LT(std::max({out, err, later}), 64);
  ASSERT_GE(std::min(err, later), 0);
  EXPECT_EQ(write_output(out, "to the terminal\n"), 0);
  EXPECT_EQ(read_within(terminal.read), "to the terminal\n");
  EXPECT_EQ(write_output(err, "and its error\n"), 0);
  EXPECT_EQ(read_within(terminal.read), "and its error\n");

  // Given up once: later writes do not wait another idle limit, through
  // any descriptor of the terminal.
  ASSERT_EQ(::write(halt[1], "h", 1), 1);
  const std::string big = payload(1 << 20);
  EXPECT_EQ(write_output(out, big), ECANCELED);
  for (const int fd : {out, err, later}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    const auto start = Clock::now();
    EXPECT_EQ(write_output(fd, big), ECANCELED);
    EXPECT_LT(Clock::now() - start, 500ms);
  }
  const std::string shown = drain(terminal.read);
  EXPECT_TRUE(shown == big.substr(0, shown.size())) << "not the start of the write given up";
  for (const int fd : {out, err, later}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    EXPECT_EQ(write_output(fd, "later\n"), ECANCELED);
    EXPECT_EQ(read_within(terminal.read, 300ms), "") << "written after bytes were dropped";
  }

  // Pointed at a pipe: the bytes go there, not to the terminal.
  Ends pipe;
  ASSERT_TRUE(kPipe.open(pipe));
  ASSERT_GE(::dup3(pipe.write, out, O_CLOEXEC), 0);
  forget_output(out);
  EXPECT_EQ(write_output(out, "to the pipe\n"), 0);
  EXPECT_EQ(read_within(pipe.read), "to the pipe\n");

  set_process_halt(before);
  for (const int fd : {out, err, later}) {
    forget_output(fd);
    ::close(fd);
  }
  ::close(halt[0]);
  ::close(halt[1]);
}

// Waits up to `limit` for `pid` to end, killing it then: a writer that
// never returns fails the test rather than holding it up.
int wait_or_kill(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the writer never returned";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// Another process writes to the same terminal all along (a job in the
// background, a chatty program in the same window): the writer queues for
// the terminal as a blocking write does and gets its turns, rather than
// giving way whenever the other holds it; also after the halt, where the
// reader goes on taking bytes. Measured in bytes, not time: while 1 MiB of
// ours goes through in 64 KiB writes, the other writer, in 128 KiB writes,
// gets through about twice that, not many times more.
TEST(StoppableWriter, AnotherWriterOnTheTerminalLeavesUsOurTurns) {
  for (const Writer writer : {Writer::Us, Writer::OtherUser}) {
    for (const bool halted : {false, true}) {
      const std::string row = "terminal" + writer_name(writer) + (halted ? ", halted first" : "");
      SCOPED_TRACE(row);
      if (!can_write_as(writer, row)) continue;
      // A loaded machine can starve our writer of the processor for a while
      // (its turns, not its place in the queue): a share past the bound is
      // measured again, and only one that holds three times fails.
      for (int attempt = 1;; ++attempt) {
        Ends e;
        ASSERT_TRUE(kTerminal.open(e));
        int halt[2];
        ASSERT_EQ(::pipe2(halt, O_CLOEXEC), 0);
        if (halted) {
          ASSERT_EQ(::write(halt[1], "h", 1), 1);
        }
        const std::string ours = payload(1 << 20);
        const pid_t other = ::fork();
        if (other == 0) {
          const std::string piece(128 << 10, '#');
          for (;;) (void)write_all(e.write, piece);
        }
        ASSERT_GT(other, 0);
        const pid_t writer_pid = ::fork();
        if (writer_pid == 0) {
          if (!become(writer)) ::_exit(120);
          const Halt h{halted ? halt[0] : -1, kDefaultIdle};
          for (size_t at = 0; at < ours.size(); at += 64 << 10) {
            if (write_all_unless(e.write, std::string_view(ours).substr(at, 64 << 10), h) != 0) ::_exit(1);
          }
          ::_exit(0);
        }
        ASSERT_GT(writer_pid, 0);
        // Read until ours has come, or a second after our writer ended
        // without it (the other writer's bytes come for ever).
        std::string got;
        size_t others = 0;
        char buf[65536];
        int status = -1;
        const auto give_up_at = Clock::now() + 60s;
        auto drained_at = Clock::time_point::max();
        while (got.size() < ours.size() && Clock::now() < std::min(give_up_at, drained_at)) {
          if (status == -1 && ::waitpid(writer_pid, &status, WNOHANG) == 0) status = -1;
          if (status != -1 && drained_at == Clock::time_point::max()) drained_at = Clock::now() + 1s;
          pollfd p = {e.read, POLLIN, 0};
          if (::poll(&p, 1, 1000) != 1) continue;
          const ssize_t n = ::read(e.read, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '#') {
              ++others;
            } else {
              got += buf[i];
            }
          }
        }
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        if (status == -1) status = wait_or_kill(writer_pid, 30s);
        ::close(halt[0]);
        ::close(halt[1]);
        if (others >= 8 * ours.size() && attempt < 3) continue;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(got == ours) << "ours differ: " << got.size() << " bytes of " << ours.size();
        EXPECT_LT(others, 8 * ours.size())
            << "the other writer got " << others / (1 << 10) << " KiB meanwhile";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace rz::io
