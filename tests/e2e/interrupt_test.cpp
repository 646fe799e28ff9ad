// An interrupt or terminate signal during a command: what the command had
// printed still comes out, through the output layers, and the process ends
// with 128 + the signal. A second signal ends it at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "furnel_compute.pb.h"
#include "tests/fakes/compute_server.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/background.h"

namespace rz::test {
namespace {

using fakes::ComputeServer;
using fakes::Frame;
using fakes::Reply;
using fakes::StorageServer;

const std::vector<std::string> kCompileLogs = {"furnel",  "draft",       "compile-logs",
                                               "acme:fn", "--deploy-id", "D"};

// The log breaks off after `log`, the draft still compiles, and the stream
// opened again never sends anything. Once the third call has arrived, the
// client has taken in everything of the first stream.
void script_stalled_log(ComputeServer& server, const std::string& log) {
  server.on("StreamCompileLogs",
            Reply::stream({fakes::log_chunk(log)}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  server.on("GetDraftInfo", Reply::json(R"({"draft": {"status": "VERSION_STATUS_COMPILING"}})"));
  server.on("StreamCompileLogs", Reply::hanging());
}

// 1 MiB of log lines: far beyond what a pipe or a terminal holds.
std::string one_mib_log() {
  std::string log;
  for (int i = 0; i < 16384; ++i) log += std::string(63, 'a') + "\n";
  return log;
}

RunOptions against_compute(const ComputeServer& server) {
  return {.env = {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}}};
}

// Output held until the end: a followed log goes out as it comes, so it
// comes from a command that copies its standard input (fed by
// captured_input) and waits for more, as a producer with more to say makes
// it.
const std::vector<std::string> kEchoStdin = {"fixture", "echo-stdin"};

RunOptions echoing() { return {.program = Program::Fixture, .stdin_mode = Stdin::Bytes}; }

// Feeds `input` and waits until the run has captured it all.
testing::AssertionResult captured_input(BackgroundRun& run, const std::string& input) {
  if (!run.feed_input(input)) return testing::AssertionFailure() << "the input did not all go in";
  if (!run.wait_input_read()) return testing::AssertionFailure() << "the input was not all read";
  return testing::AssertionSuccess();
}

// How long the end after a stop signal waits for an output that takes
// nothing: small where a test waits for it, and out of reach where the
// give-up must not be what ends the run.
constexpr const char* kIdleLimit = "RZ_STOP_IDLE_LIMIT_MS";

TEST(Interrupt, StreamedOutputPassesTheLayersAndTheStatusNamesTheSignal) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE("signal " + std::to_string(c.signal));
    ComputeServer server;
    script_stalled_log(server, "STEP RESULT\nbuilt at 1700000000\n");
    BackgroundRun run(kCompileLogs, against_compute(server));
    ASSERT_TRUE(run.started()) << run.start_error();
    ASSERT_TRUE(server.wait_for_calls(3, std::chrono::seconds(30)));

    run.signal(c.signal);
    RunResult r = run.finish();
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.signal, 0) << r.describe();
    EXPECT_EQ(r.status, c.status) << r.describe();
    // The layers ran over the capture, which leaves the log's lines as
    // they came, one in capitals too.
    EXPECT_EQ(r.out,
              "Streaming compile logs (deploy_id: D)\n"
              "STEP RESULT\n"
              "built at 1700000000\n"
              "Log stream interrupted (err=rpc error: code = Unavailable desc = gone), reconnecting...\n");
  }
}

// A background job of a script runs with SIGINT ignored, and a Ctrl-C
// meant for the foreground must not end it: the log goes on once the
// interrupt was sent, and the command ends as it would have.
TEST(Interrupt, AnInterruptIgnoredAtStartStaysIgnored) {
  ComputeServer server;
  auto gate = fakes::Gate::manual();
  const grpc::Status gone(grpc::StatusCode::UNAVAILABLE, "gone");
  server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("log\n")}, gone));
  server.on("GetDraftInfo", Reply::json(R"({"draft": {"status": "VERSION_STATUS_COMPILING"}})"));
  server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("after\n").after_gate(gate)}, gone));
  server.on("GetDraftInfo", Reply::json(R"({"draft": {"status": "VERSION_STATUS_ACTIVE"}})"));
  RunOptions o = against_compute(server);
  o.binary = "/bin/sh";
  o.env["RZ"] = release_binary();
  std::string line = "trap '' INT; exec \"$RZ\"";
  for (const auto& word : kCompileLogs) line += " " + word;
  BackgroundRun run({"-c", line}, o);
  ASSERT_TRUE(run.started()) << run.start_error();
  ASSERT_TRUE(server.wait_for_calls(3, std::chrono::seconds(30)));

  run.signal(SIGINT);
  gate->open();
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.describe();
  const std::string interrupted =
      "Log stream interrupted (err=rpc error: code = Unavailable desc = gone), reconnecting...\n";
  EXPECT_EQ(r.out, "Streaming compile logs (deploy_id: D)\nlog\n" + interrupted + "after\n");
  EXPECT_EQ(server.verify(), "");
}

// The reader stops reading while the captured log is being written, so the
// end-of-run steps cannot finish, and the idle limit is out of reach; only
// the second interrupt can end the process.
TEST(Interrupt, SecondSignalEndsAStuckEndAtOnce) {
  const std::string log = one_mib_log();
  RunOptions o = echoing();
  o.env[kIdleLimit] = "600000";
  BackgroundRun run(kEchoStdin, o);
  ASSERT_TRUE(run.started()) << run.start_error();
  ASSERT_TRUE(run.wait_handling(SIGINT));
  ASSERT_TRUE(captured_input(run, log));

  run.signal(SIGINT);
  ASSERT_TRUE(run.read_until("aaa")) << "the captured output starts";
  run.signal(SIGINT);
  EXPECT_TRUE(run.wait_exit(std::chrono::seconds(10))) << "still writing into a full pipe";
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 130) << r.describe();
  EXPECT_EQ(r.signal, 0);
  EXPECT_LT(r.out.size(), log.size()) << "cut short";
  EXPECT_EQ(r.out.rfind(std::string(63, 'a') + "\n", 0), 0u);
}

// Standard output a terminal, so the spinner runs on standard error, and
// standard error a pipe that is full and never read, so every write there
// waits (the spinner's frames, the clear sequence of its stop). One signal
// still ends the run: the end gives up on standard error as it would on
// standard output.
TEST(Interrupt, OneSignalEndsARunWhoseStandardErrorTakesNothing) {
  StorageServer server;
  server.on("GET", "/admin/buckets",
            StorageServer::Reply::json(R"({"buckets":[]})").after(std::chrono::seconds(60)));
  RunOptions o{.env = {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}, {kIdleLimit, "500"}}};
  o.stdout_tty = true;
  BackgroundRun run({"qorb", "bucket", "list"}, o, BackgroundRun::Stderr::Full);
  ASSERT_TRUE(run.started()) << run.start_error();
  // The run is stuck on its banner, or soon will be; its stop handling is in
  // place.
  ASSERT_TRUE(run.wait_handling(SIGTERM));

  run.signal(SIGTERM);
  RunResult r = run.finish(std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.signal, 0) << r.describe();
  EXPECT_EQ(r.status, 143) << r.describe();
}

// Standard output and standard error on one terminal, whose output is
// suspended (Ctrl-S) while the spinner runs and its output is captured, then
// one signal from elsewhere (`timeout`, a service manager): the end gives up
// on the terminal once (the spinner's last frame, then the captured log),
// not once for each descriptor that names it; also where one of the two
// names it as /dev/tty, and where the writer is held up 100 ms after each
// of its writes and polls (by strace): once the idle limit has passed, a
// write finds the terminal full and gives up, with no write queued for it.
TEST(Interrupt, OneSignalEndsARunOnASuspendedTerminalWithinTheIdleLimit) {
  struct Case {
    const char* name;
    BackgroundRun::ThroughTty through_tty;
    std::vector<std::string> under = {};  // the program the run is started under, with its arguments
  };
  const Case cases[] = {
      {"both by the terminal's name", BackgroundRun::ThroughTty::Neither},
      {"2>/dev/tty", BackgroundRun::ThroughTty::Stderr},
      {">/dev/tty", BackgroundRun::ThroughTty::Stdout},
      {"its writes and polls held up",
       BackgroundRun::ThroughTty::Neither,
       {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write,poll", "-e",
        "inject=write:delay_exit=100000", "-e", "inject=poll:delay_exit=100000", "--"}},
  };
  constexpr auto kIdle = std::chrono::milliseconds(1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = echoing();
    o.stdout_tty = true;
    o.env[kIdleLimit] = std::to_string(kIdle.count());
    std::vector<std::string> args = kEchoStdin;
    if (!c.under.empty()) {
      if (::access(c.under[0].c_str(), X_OK) != 0) {
        skip_row(c.name, c.under[0] + " is not installed");
        continue;
      }
      o.binary = c.under[0];
      args.insert(args.begin(), fixture_binary());
      args.insert(args.begin(), c.under.begin() + 1, c.under.end());
    }
    BackgroundRun run(args, o, BackgroundRun::Stderr::Terminal, c.through_tty);
    ASSERT_TRUE(run.started()) << run.start_error();
    ASSERT_TRUE(captured_input(run, "STEP RESULT\n"));
    ASSERT_TRUE(run.read_until("Processing...")) << "the spinner runs";
    ASSERT_TRUE(run.suspend_output());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto signalled = std::chrono::steady_clock::now();
    // To the process group, so that it reaches the program under strace.
    run.signal_group(SIGTERM);
    EXPECT_TRUE(run.wait_exit(std::chrono::seconds(10))) << "still writing to the terminal";
    const auto took = std::chrono::steady_clock::now() - signalled;
    RunResult r = run.finish();
    EXPECT_EQ(r.signal, 0) << r.describe();
    EXPECT_EQ(r.status, 143) << r.describe();
    EXPECT_LT(took, kIdle + std::chrono::seconds(1)) << "the idle limit spent more than once";
  }
}

// Standard output a terminal whose reader takes nothing (a pseudo-terminal
// goes on reporting room it does not have then): the captured log is given
// up on after the idle limit as on a pipe; also where the terminal cannot be
// opened anew (another user's, as under `su` or `sudo -u`), and the
// terminal's flags stay as they were. There the writes wait in the kernel
// and are interrupted: the run still ends where the user's signal queue has
// no room left (no real-time signal can be queued, no timer made), and where
// the writer is held up 100 ms after each of its writes and polls, and the
// cutter after each signal it sends (by strace). The signal goes to the process group, so that it reaches the
// program under strace.
TEST(Interrupt, OneSignalEndsARunWhoseTerminalTakesNothing) {
  struct Case {
    const char* name;
    int user;
    std::vector<std::string> under;  // the program the run is started under, with its arguments
  };
  constexpr int kNobody = 65534;
  const Case cases[] = {
      {"our own terminal", -1, {}},
      {"another user's terminal", kNobody, {}},
      {"another user's terminal, no room in its signal queue",
       kNobody,
       {"/usr/bin/prlimit", "--sigpending=0", "--"}},
      {"another user's terminal, its writes and the cutter's signals held up",
       kNobody,
       {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write,poll,tgkill", "-e",
        "inject=write:delay_exit=100000", "-e", "inject=poll:delay_exit=100000", "-e",
        "inject=tgkill:delay_exit=100000", "--"}},
  };
  constexpr auto kIdle = std::chrono::milliseconds(500);
  const std::string log = one_mib_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user >= 0 && (::geteuid() != 0 || !user_can_run(c.user, fixture_binary()))) {
      skip_row(c.name, "the program cannot be run as user " + std::to_string(c.user) + " here");
      continue;
    }
    if (!c.under.empty() && ::access(c.under[0].c_str(), X_OK) != 0) {
      skip_row(c.name, c.under[0] + " is not installed");
      continue;
    }
    RunOptions o = echoing();
    o.stdout_tty = true;
    o.user = c.user;
    o.env[kIdleLimit] = std::to_string(kIdle.count());
    std::vector<std::string> args = kEchoStdin;
    if (!c.under.empty()) {
      o.binary = c.under[0];
      args.insert(args.begin(), fixture_binary());
      args.insert(args.begin(), c.under.begin() + 1, c.under.end());
    }
    BackgroundRun run(args, o);
    ASSERT_TRUE(run.started()) << run.start_error();
    ASSERT_TRUE(captured_input(run, log));

    run.signal_group(SIGTERM);
    // The end fills the terminal; a little is read, so that the terminal
    // shows room for less than a piece of the end's writes, then nothing.
    ASSERT_TRUE(run.wait_unread(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(run.read_bytes(1500));
    const auto last_read = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.wait_exit(std::chrono::seconds(10))) << "still writing to the terminal";
    // Past the idle limit, the end has only to give up and exit: on a
    // loaded machine that alone was seen to take 1.3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - last_read, kIdle + std::chrono::seconds(2))
        << "held up past the idle limit";
    RunResult r = run.finish();
    EXPECT_EQ(r.signal, 0) << r.describe();
    EXPECT_EQ(r.status, 143) << r.describe();
    EXPECT_LT(r.out.size(), log.size()) << "given up";
  }
}

// Standard output and standard error on a terminal nobody reads, and a stop
// signal while the command still waits for more input (a producer with more
// to say): the end writes what was captured after the halt, the terminal
// fills, and some time later the kernel moves a few KiB more into its
// buffers, unasked; those bytes are no reader's, so every run ends within
// the idle limit of its end's first write (and a little), and none before
// the idle limit has passed since its signal. That write comes a moment
// after the signal, but on a loaded machine the signal's handler, the end's
// thread and the spinner's threads it joins may each wait hundreds of
// milliseconds for a processor first: the whole stop has a looser bound.
// Thirty stops, ten at a time; also where the terminal cannot be opened
// anew (another user's), so that every write is a cut one.
TEST(Interrupt, EveryStopOnAnUnreadTerminalEndsWithinTheIdleLimit) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    int user;
  };
  constexpr int kNobody = 65534;
  const Case cases[] = {{"our own terminal", -1}, {"another user's terminal", kNobody}};
  constexpr milliseconds kIdle{1000};
  constexpr int kRounds = 3;
  constexpr int kAtOnce = 10;
  // The end's first write shows as this much more waiting on the terminal
  // than at the signal: the captured input's first piece fills the
  // terminal's read buffer, while the spinner writes some 30 bytes a frame.
  constexpr size_t kEndShows = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user >= 0 && (::geteuid() != 0 || !user_can_run(c.user, fixture_binary()))) {
      skip_row(c.name, "the program cannot be run as user " + std::to_string(c.user) + " here");
      continue;
    }
    RunOptions o{.program = Program::Fixture, .stdin_mode = Stdin::Bytes, .stdout_tty = true, .user = c.user};
    o.stdin_bytes = std::string(64 << 10, 'x');  // several times what the terminal holds
    o.env[kIdleLimit] = std::to_string(kIdle.count());
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<std::unique_ptr<BackgroundRun>> runs;
      for (int i = 0; i < kAtOnce; ++i) {
        runs.push_back(std::make_unique<BackgroundRun>(std::vector<std::string>{"fixture", "echo-stdin"}, o,
                                                       BackgroundRun::Stderr::Terminal));
        ASSERT_TRUE(runs.back()->started()) << runs.back()->start_error();
      }
      for (auto& run : runs) {
        ASSERT_TRUE(run->wait_handling(SIGTERM));
        ASSERT_TRUE(run->wait_input_read()) << "the input is captured";
      }
      std::vector<Clock::time_point> signalled;
      std::vector<size_t> unread_then;
      for (auto& run : runs) {
        unread_then.push_back(run->unread());
        signalled.push_back(Clock::now());
        run->signal(SIGTERM);
      }
      // When each end's first write was seen: late rather than early, so
      // that the test's own delays never count against the run; the signal
      // where the terminal's read buffer had no room left to show it.
      std::vector<Clock::time_point> writing = signalled;
      std::vector<bool> seen_writing(runs.size(), false);
      std::vector<milliseconds> took(runs.size(), milliseconds::max());
      std::vector<milliseconds> after_write(runs.size(), milliseconds::max());
      const auto give_up_at = Clock::now() + std::chrono::seconds(20);
      for (size_t ended = 0; ended < runs.size() && Clock::now() < give_up_at;) {
        for (size_t i = 0; i < runs.size(); ++i) {
          if (took[i] != milliseconds::max()) continue;
          if (!seen_writing[i] && runs[i]->unread() >= unread_then[i] + kEndShows) {
            writing[i] = Clock::now();
            seen_writing[i] = true;
          }
          if (!runs[i]->wait_exit(milliseconds(0))) continue;
          const auto now = Clock::now();
          took[i] = std::chrono::duration_cast<milliseconds>(now - signalled[i]);
          after_write[i] = std::chrono::duration_cast<milliseconds>(now - writing[i]);
          ++ended;
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
      for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        RunResult r = runs[i]->finish();
        EXPECT_EQ(r.status, 143) << r.describe();
        EXPECT_GE(took[i], kIdle) << "given up before the idle limit, " << r.out.size() << " bytes written";
        EXPECT_LT(after_write[i], kIdle + milliseconds(300)) << "the idle clock started again with no reader";
        EXPECT_LT(took[i], kIdle + std::chrono::seconds(2)) << "the end held up";
      }
    }
  }
}

// Bytes in which no stretch repeats: a piece out of place shows where it
// came from.
std::string numbered_bytes(size_t from, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    const size_t at = from + i;
    s[i] = static_cast<char>('a' + (at * 7 + at / 4093 + at / 65536) % 26);
  }
  return s;
}

// The first processor the test may run on, as taskset's list.
std::string one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    }
  }
  return "0";
}

// A stop signal while the command has more for its standard output, a
// terminal (standard input's 64 KiB, read whole and captured: the end writes
// it), and a reader then taking bytes slowly, as a slow link or a serial
// console does: less at a time than makes the kernel wake a writer, too
// little to pass the terminal's buffers within the idle limit, or in bursts
// three quarters of an idle limit apart (the rest is the margin a loaded
// machine needs: a reader that sleeps a little longer than asked is still a
// reader the program must wait for). The reader is never given up on while it
// reads: all of the output arrives, and the status names the signal. On our
// own terminal; on one the program cannot open anew (another user's, as
// under `su` or `sudo -u`); there also with no thread to spare for the
// writer's cutter (a user of its own per run, allowed two threads: the
// program's and its signal watcher's). The idle limit is the program's own.
TEST(Interrupt, ASlowReaderIsNeverGivenUpAfterAStop) {
  using std::chrono::milliseconds;
  struct Reader {
    const char* name;
    size_t bytes;  // taken at a time, at once
    milliseconds every;
    size_t input;  // enough to keep it reading past two idle limits
  };
  const Reader readers[] = {
      {"1 KiB every 100 ms", 1 << 10, milliseconds(100), 64 << 10},
      {"4 KiB every second", 4 << 10, milliseconds(1000), 40 << 10},
      {"20 KiB bursts 1.5 s apart", 20 << 10, milliseconds(1500), 64 << 10},
  };
  struct Writer {
    const char* name;
    int user;  // -1: ours; with `threads`, the first of users of their own, one per reader
    std::vector<std::string> under = {};
  };
  constexpr int kNobody = 65534;
  // Users of their own, so that no other process counts against their two
  // threads: not even this test run elsewhere at the same time.
  const int kTwoThreadUsers = 60000 + static_cast<int>(::getpid() % 1000) * 3;
  const Writer writers[] = {
      {"our own terminal", -1},
      {"another user's terminal", kNobody},
      {"another user's terminal, no thread to spare",
       kTwoThreadUsers,
       {"/usr/bin/prlimit", "--nproc=2", "--"}},
  };
  struct Row {
    std::string name;
    std::string input;
    const Reader* reader;
    std::unique_ptr<BackgroundRun> run;
  };
  std::vector<Row> rows;
  for (const Writer& w : writers) {
    for (size_t i = 0; i < std::size(readers); ++i) {
      const Reader& r = readers[i];
      const std::string name = std::string(w.name) + ", a reader taking " + r.name;
      const int user = w.user == kTwoThreadUsers ? w.user + static_cast<int>(i) : w.user;
      if (user >= 0 && (::geteuid() != 0 || !user_can_run(user, fixture_binary()))) {
        skip_row(name, "the program cannot be run as user " + std::to_string(user) + " here");
        continue;
      }
      if (!w.under.empty() && ::access(w.under[0].c_str(), X_OK) != 0) {
        skip_row(name, w.under[0] + " is not installed");
        continue;
      }
      RunOptions o{.program = Program::Fixture, .stdin_mode = Stdin::Bytes, .stdout_tty = true, .user = user};
      o.stdin_bytes = numbered_bytes(0, r.input);
      std::vector<std::string> args = {"fixture", "echo-stdin"};
      if (!w.under.empty()) {
        o.binary = w.under[0];
        args.insert(args.begin(), fixture_binary());
        args.insert(args.begin(), w.under.begin() + 1, w.under.end());
      }
      rows.push_back({name, o.stdin_bytes, &r, std::make_unique<BackgroundRun>(args, o)});
      ASSERT_TRUE(rows.back().run->started()) << name << ": " << rows.back().run->start_error();
    }
  }
  // Each run has read its input before its signal; the end writes it.
  for (Row& row : rows) {
    ASSERT_TRUE(row.run->wait_handling(SIGTERM)) << row.name;
    ASSERT_TRUE(row.run->wait_input_read()) << row.name;
  }
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<std::thread> reading;
  for (Row& row : rows) {
    reading.emplace_back([&row] {
      BackgroundRun& run = *row.run;
      run.signal(SIGTERM);
      while (run.read_so_far().size() < row.input.size() && !run.wait_exit(milliseconds(0))) {
        const size_t goal = run.read_so_far().size() + row.reader->bytes;
        const auto burst_ends = std::chrono::steady_clock::now() + milliseconds(500);
        while (run.read_so_far().size() < goal && std::chrono::steady_clock::now() < burst_ends &&
               run.read_bytes(goal - run.read_so_far().size(), milliseconds(100))) {
        }
        std::this_thread::sleep_for(row.reader->every);
      }
    });
  }
  for (std::thread& t : reading) t.join();
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = row.run->finish();
    EXPECT_EQ(r.status, 143) << r.describe();
    EXPECT_EQ(r.out.size(), row.input.size()) << "given up while its reader read";
    EXPECT_TRUE(r.out == row.input) << "the output differs";
  }
}

// Producers go on feeding commands whose standard output is a terminal
// nobody reads, 64 KiB every 5 ms each, and a stop comes at 1 s, every
// command on one processor: the end gives up on the terminal, and what the
// terminal holds afterwards is the start of the output, with nothing from
// later on after a gap (the kernel still makes a little room some time
// after the terminal filled, without a word, and the command's next write,
// after the give-up, must not take it). Standard error goes elsewhere.
// Thirty stops, ten at a time.
TEST(Interrupt, AnOutputGivenUpOnShowsAPrefixOfTheOutput) {
  using std::chrono::milliseconds;
  constexpr size_t kPiece = 64 << 10;
  constexpr int kRounds = 3;
  constexpr int kAtOnce = 10;
  const std::string taskset = "/usr/bin/taskset";
  if (::access(taskset.c_str(), X_OK) != 0) GTEST_SKIP() << taskset << " is not installed";
  RunOptions o{.program = Program::Fixture, .stdin_mode = Stdin::Bytes, .stdout_tty = true};
  o.binary = taskset;
  o.env[kIdleLimit] = "1000";
  const std::vector<std::string> args = {"-c", one_processor(), fixture_binary(), "fixture", "echo-stdin"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Fed {
      std::unique_ptr<BackgroundRun> run;
      size_t bytes = 0;
      std::thread producer;
    };
    std::vector<Fed> runs(kAtOnce);
    std::atomic<bool> ended{false};
    for (Fed& f : runs) {
      f.run = std::make_unique<BackgroundRun>(args, o);
      ASSERT_TRUE(f.run->started()) << f.run->start_error();
    }
    for (Fed& f : runs) {
      ASSERT_TRUE(f.run->wait_handling(SIGTERM));
      // Until the program has ended, and its input with it.
      f.producer = std::thread([&f, &ended] {
        while (!ended.load() && f.run->feed_input(numbered_bytes(f.bytes, kPiece))) {
          f.bytes += kPiece;
          std::this_thread::sleep_for(milliseconds(5));
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(1000));
    for (Fed& f : runs) f.run->signal(SIGTERM);
    std::vector<bool> exited;
    for (Fed& f : runs) exited.push_back(f.run->wait_exit(std::chrono::seconds(20)));
    ended.store(true);
    for (Fed& f : runs) f.producer.join();
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      EXPECT_TRUE(exited[i]) << "still running";
      RunResult r = runs[i].run->finish();
      EXPECT_EQ(r.status, 143) << r.describe();
      EXPECT_GT(r.out.size(), 0u);
      EXPECT_TRUE(r.out == numbered_bytes(0, r.out.size()))
          << "torn: " << r.out.size() << " bytes, not the start of the " << runs[i].bytes << " bytes fed";
    }
  }
}

// A listing whose JSON output is many times what a pipe holds: the run is
// still writing it when the reader stops taking it.
std::string many_buckets() {
  std::string body = R"({"buckets":[)";
  for (int i = 0; i < 2000; ++i) {
    body += (i == 0 ? "" : ",") + std::string(R"({"name":"bucket-)") + std::to_string(i) +
            R"(","description":")" + std::string(60, 'd') + R"("})";
  }
  return body + "]}";
}

// Once the output is being written, a stop signal ends the run at once with
// 128 + the signal: with nobody reading (the single TERM of `timeout` or a
// service manager), and with a slow reader, whose output is cut short.
TEST(Interrupt, ASignalDuringTheFinalWriteEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    int signal;
    bool read_on;  // the reader goes on reading after the signal
  };
  StorageServer server;
  server.on("GET", "/admin/buckets", StorageServer::Reply::json(many_buckets()));
  for (const Case c : {Case{"nobody reads", SIGTERM, false}, Case{"slow reader", SIGINT, true}}) {
    SCOPED_TRACE(c.name);
    BackgroundRun run(
        {"qorb", "bucket", "list", "-o", "json"},
        {.env = {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}, {kIdleLimit, "600000"}}});
    ASSERT_TRUE(run.started()) << run.start_error();
    ASSERT_TRUE(run.wait_unread(60000)) << "the output fills the pipe";

    run.signal(c.signal);
    if (!c.read_on) {
      EXPECT_TRUE(run.wait_exit(std::chrono::seconds(10))) << "still waiting for the reader";
    }
    RunResult r = run.finish();
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.signal, 0) << r.describe();
    EXPECT_EQ(r.status, 128 + c.signal) << r.describe();
    EXPECT_LT(r.out.size(), size_t{256} << 10) << "cut short";
  }
}

// A signal that comes before the end: what was captured is written while the
// reader takes it, however slowly, and given up on once the reader takes
// nothing for the idle limit; either way the status names the signal.
TEST(Interrupt, TheFlushAfterASignalGivesUpOnlyOnAReaderThatTakesNothing) {
  // 1 MiB of lower-case lines (nothing a layer changes), each named in its
  // first letters (never a 'z'), so a reader can pace itself by them.
  auto line_name = [](int i) {
    std::string name;
    for (int k = 0; k < 4; ++k, i /= 25) name += static_cast<char>('a' + i % 25);
    return name;
  };
  std::string log;
  for (int i = 0; i < 16384; ++i) log += line_name(i) + std::string(59, 'z') + "\n";
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "slow reader" : "nobody reads");
    RunOptions o = echoing();
    o.env[kIdleLimit] = "500";
    BackgroundRun run(kEchoStdin, o);
    ASSERT_TRUE(run.started()) << run.start_error();
    ASSERT_TRUE(run.wait_handling(SIGTERM));
    ASSERT_TRUE(captured_input(run, log));

    run.signal(SIGTERM);
    if (reads) {
      // Pauses well within the limit, 16 of them.
      for (int i = 1024; i < 16384; i += 1024) {
        ASSERT_TRUE(run.read_until(line_name(i))) << "line " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else {
      EXPECT_TRUE(run.wait_exit(std::chrono::seconds(10))) << "still waiting for the reader";
    }
    RunResult r = run.finish();
    EXPECT_EQ(r.signal, 0) << r.describe();
    EXPECT_EQ(r.status, 143) << r.describe();
    if (reads) {
      EXPECT_EQ(r.out, log);
    } else {
      EXPECT_LT(r.out.size(), log.size()) << "given up";
    }
  }
}

}  // namespace
}  // namespace rz::test
