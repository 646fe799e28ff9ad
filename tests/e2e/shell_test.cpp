// The road of one command, end to end through the test program's fixture
// tree: capture and post-processing, exit statuses, error lines, the
// spinner under a pseudo-terminal, and the service roots' banners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace rz::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kClear = "\r\x1b[2K";

RunResult fixture(const std::vector<std::string>& args, RunOptions o = {}) {
  o.program = Program::Fixture;
  return run_binary(args, o);
}

std::string usage_of(const std::string& path) { return "Usage:\n  ruridez-evu " + path; }

TEST(Entry, NoArgumentsPrintsRootHelpOnStandardError) {
  RunResult r = fixture({});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("A unified CLI\n\nUsage:\n  ruridez-evu [command]\n"));
  // Attached in a fixed order, listed by name.
  EXPECT_THAT(r.err, HasSubstr("  auth  "));
  EXPECT_LT(r.err.find("  lumbra "), r.err.find("  mcp "));
  EXPECT_LT(r.err.find("  mervane "), r.err.find("  qorb "));
}

TEST(Entry, CompletionScriptGoesToStandardError) {
  RunResult r = fixture({"completion", "bash"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("ruridez-evu"));
}

// Error lines and statuses: the library prints "Error:" and the usage for
// failures nobody reported; a reported failure gets nothing more; the
// status is that of the first exit-code error in the chain, else 1.
TEST(Entry, FailuresAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_start;  // the exact start of standard error
    bool usage;             // the command's usage follows
  } cases[] = {
      {{"bogus"},
       1,
       "",
       "Error: unknown command \"bogus\" for \"ruridez-evu\"\nRun 'ruridez-evu --help' for usage.\n",
       false},
      {{"fixture", "fail"}, 1, "output before the failure\n", "Error: plain failure\n", true},
      {{"fixture", "fail", "-k", "exitcode", "-c", "9"},
       9,
       "output before the failure\n",
       "Error: context: exit code failure\n",
       true},
      {{"fixture", "fail", "-k", "reported"},
       1,
       "output before the failure\n",
       "Error: reported failure\n",
       false},
      {{"fixture", "fail", "-k", "reported", "-c", "5"},
       5,
       "output before the failure\n",
       "Error: reported failure\n",
       false},
      {{"fixture", "fail", "--nope"}, 1, "", "Error: unknown flag: --nope\n", true},
      {{"fixture", "exit"}, 1, "", "Error: accepts 1 arg(s), received 0\n", true},
      {{"fixture", "required"}, 1, "", "Error: required flag(s) \"name\" not set\n", true},
      {{"fixture", "throw"}, 1, "before the exception\n", "Error: fixture exception\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = fixture(c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    if (c.usage) {
      std::string path = c.args[0] + " " + c.args[1];
      EXPECT_EQ(r.err.substr(c.err_start.size(), usage_of(path).size()), usage_of(path)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err_start);
    }
  }
}

TEST(Entry, ExitProcessWritesTheProcessedOutputFirst) {
  RunResult r = fixture({"fixture", "exit", "7"});
  EXPECT_EQ(r.status, 7) << r.describe();
  EXPECT_EQ(r.out, "{\n  \"before\": \"exit\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, LargeOutputArrivesWhole) {
  const size_t n = 5 * 1024 * 1024 + 17;
  RunResult r = fixture({"fixture", "bytes", std::to_string(n)});
  ASSERT_EQ(r.status, 0) << r.describe();
  ASSERT_EQ(r.out.size(), n);
  std::string want;
  want.reserve(n);
  for (size_t i = 0; want.size() < n; ++i) {
    std::string line = std::string(63, 'a') + "\n";
    line[0] = static_cast<char>('a' + i % 26);
    want += line.substr(0, std::min<size_t>(64, n - want.size()));
  }
  EXPECT_TRUE(r.out == want) << "output differs from what was printed";
}

TEST(Entry, LongLivedChildDoesNotHoldTheCommandUp) {
  RunResult r = fixture({"fixture", "spawn-child", "30"});
  ASSERT_EQ(r.status, 0) << r.describe();
  ASSERT_THAT(r.out, StartsWith("child "));
  pid_t child = std::stoi(r.out.substr(6));
  EXPECT_GT(child, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(r.elapsed.count(), 10000) << "the child kept our output open";
  if (child > 0) ::kill(child, SIGKILL);
}

TEST(Entry, StandardInputReachesTheCommand) {
  RunOptions o;
  o.stdin_mode = Stdin::Bytes;
  o.stdin_bytes = "line one\nline two\n";
  EXPECT_EQ(fixture({"fixture", "echo-stdin"}, o).out, "line one\nline two\n");
}

// The three layers on the real program, with the zone fixed.
TEST(Interceptors, OutputIsPostProcessed) {
  struct Case {
    const char* tz;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"UTC0", {"fixture", "bytes", "0"}, ""},
      // A number is no time: the printers show the times they know.
      {"IST-5:30",
       {"fixture", "print", "at", "1700000000", "1700000000000", "size", "2147483648"},
       "at 1700000000 1700000000000 size 2147483648\n"},
      // Upper-case words no printer laid out as a table's header.
      {"UTC0", {"fixture", "print", "NAME", "CREATED"}, "NAME CREATED\n"},
      {"UTC0", {"fixture", "print", "ERROR", "500", "TIMEOUT"}, "ERROR 500 TIMEOUT\n"},
      // One document: re-rendered, every value as it came.
      {"UTC0",
       {"fixture", "print", R"({"t":1700000000,"s":"1700000000"})"},
       "{\n  \"s\": \"1700000000\",\n  \"t\": 1700000000\n}\n"},
      // Not one document: passed through.
      {"UTC0", {"fixture", "print", "{}", "{}"}, "{} {}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunOptions o;
    o.tz = c.tz;
    RunResult r = fixture(c.args, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.out);
  }
}

// Colours need a terminal on standard output at start-up, NO_COLOR unset or
// empty and TERM not "dumb"; header colouring ignores all that.
TEST(Interceptors, ColourDecisionIsTakenAtStartUp) {
  const std::string plain = "{\n  \"a\": 1\n}\n";
  const std::string coloured = "{\n  \x1b[94m\"a\": \x1b[0m\x1b[33m1\x1b[0m\n}\n";
  struct Case {
    const char* name;
    bool tty;
    std::map<std::string, std::optional<std::string>> env;
    std::string out;
  } cases[] = {
      {"pipe", false, {}, plain},
      {"terminal", true, {}, coloured},
      {"terminal_empty_no_color", true, {{"NO_COLOR", ""}}, coloured},
      {"terminal_no_color", true, {{"NO_COLOR", "1"}}, plain},
      {"terminal_dumb", true, {{"TERM", "dumb"}}, plain},
      {"pipe_with_term", false, {{"TERM", "xterm"}}, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.stdout_tty = c.tty;
    o.env = c.env;
    RunResult r = fixture({"fixture", "print", R"({"a":1})"}, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Interceptors, ColourLinesBypassTheCaptureAndComeFirst) {
  RunResult r = fixture({"fixture", "colour-line", "done"});
  EXPECT_EQ(r.out, "done\ncaptured\n");
  RunOptions tty;
  tty.stdout_tty = true;
  r = fixture({"fixture", "colour-line", "done"}, tty);
  EXPECT_EQ(r.out, "\x1b[32mdone\x1b[0m\ncaptured\n");
}

// The spinner exists only when standard output is a terminal.
TEST(Spinner, ShownOnASlowCommandThenCleared) {
  RunOptions o;
  o.stdout_tty = true;
  o.stderr_tty = true;
  RunResult r = fixture({"fixture", "sleep", "1500"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "slept\n");
  EXPECT_THAT(r.err, StartsWith("\x1b[?25l\r\x1b[K\x1b[34m⠋\x1b[0m Processing..."));
  EXPECT_THAT(r.err, EndsWith("\r\x1b[K\x1b[?25h\r\x1b[2K"));
}

// `cmd 2>log` on a terminal: no frame, no clearing sequence in the file.
TEST(Spinner, NotDrawnWhenStandardErrorIsRedirected) {
  TempDir dir("rz-spinner-");
  const std::string log = dir.path() + "/log";
  RunResult r = run_binary({"-c", "exec \"$0\" fixture sleep 1500 2>'" + log + "'", fixture_binary()},
                           {.binary = "/bin/sh", .stdout_tty = true});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "slept\n") << r.describe();
  EXPECT_EQ(read_file(log).value_or("missing"), "");
}

TEST(Spinner, HelpWithinTheDelayIsPrecededByTheClearSequenceOnly) {
  RunOptions o;
  o.stdout_tty = true;
  o.stderr_tty = true;
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"fixture", "--help"}, {"bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = fixture(args, o);
    EXPECT_THAT(r.err, StartsWith(kClear)) << r.describe();
    EXPECT_THAT(r.err, Not(HasSubstr("Processing")));
    EXPECT_EQ(r.err.find(kClear, 1), std::string::npos) << "cleared twice";
  }
}

// Where no thread can be made (a user at its process limit; here, under
// strace, every thread after the first, the stop's watcher), the command
// goes on without a spinner: its output whole, its status 0.
TEST(Spinner, NoneWhereNoThreadCanBeMade) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << strace << " is not installed";
  RunOptions o;
  o.binary = strace;
  o.stdout_tty = true;
  o.stderr_tty = true;
  RunResult r = run_binary(
      {"-f", "-qq", "-o", "/dev/null", "-e", "trace=clone,clone3", "-e",
       "inject=clone,clone3:error=EAGAIN:when=2+", "--", fixture_binary(), "fixture", "sleep", "500"},
      o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "slept\n");
  EXPECT_EQ(r.err, kClear);
}

// A dumb terminal cannot take a frame back: nothing is drawn, not even the
// sequence that clears a line.
TEST(Spinner, NotDrawnOnADumbTerminal) {
  RunOptions o;
  o.stdout_tty = true;
  o.stderr_tty = true;
  o.env = {{"TERM", "dumb"}};
  RunResult r = fixture({"fixture", "sleep", "1500"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "slept\n");
  EXPECT_EQ(r.err, "");
}

TEST(Spinner, NothingOnStandardErrorWhenOutputIsNotATerminal) {
  RunOptions o;
  o.stderr_tty = true;
  RunResult r = fixture({"fixture", "sleep", "500"}, o);
  EXPECT_EQ(r.out, "slept\n");
  EXPECT_EQ(r.err, "");
}

// The service roots: banner (colour 18, always) and help on standard error;
// words naming no sub-command land on the root; --help shows no banner.
TEST(ServiceRoots, BannerAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string help_start;
    bool banner;
  } cases[] = {
      {{"qorb"}, "Qorb is the CLI for Tavri Ostrell\n\nUsage:\n  ruridez-evu qorb [flags]", true},
      {{"qorb", "bogus"}, "Qorb is the CLI for Tavri Ostrell\n", true},
      {{"mervane", "x", "y"},
       "Mervane is a CLI for managing and executing agent workflow scripts via the Tavri Cloud API.\n",
       true},
      {{"lumbra"},
       "lumbra CLI is an administration tool for managing tavri's custom horizontal\nMilvus-backed vector "
       "databases.\n\n"
       "It provides functionality",
       true},
      {{"qorb", "--help"}, "Qorb is the CLI for Tavri Ostrell\n", false},
      {{"lumbra", "-h"}, "lumbra CLI is an administration tool", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunOptions o;
    o.env["NO_COLOR"] = "1";  // the banner ignores it
    RunResult r = fixture(c.args, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    std::string help = r.err;
    if (c.banner) {
      ASSERT_THAT(r.err, StartsWith("\x1b[38;5;18m\n"));
      size_t end = r.err.find("\x1b[0m\n\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(std::count(r.err.begin(), r.err.begin() + static_cast<long>(end), '\n'), 5)
          << "five art lines";
      help = r.err.substr(end + 6);
    }
    EXPECT_THAT(help, StartsWith(c.help_start));
  }
}

TEST(ServiceRoots, OutputFlagDefaults) {
  struct Case {
    const char* tree;
    const char* line;
  } cases[] = {
      {"qorb", "-o, --output string         Output format (default \"table\")"},
      {"mervane", "-o, --output string         output format: table, json, yaml, wide\n"},
      {"lumbra", "-o, --output string   Output format: json, table (default \"table\")"},
  };
  for (const auto& c : cases) {
    RunResult r = fixture({c.tree, "--help"});
    EXPECT_THAT(r.err, HasSubstr(c.line)) << c.tree;
  }
}

}  // namespace
}  // namespace rz::test
