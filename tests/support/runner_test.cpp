// The end-to-end runner itself, driven with /bin/sh so it does not depend on
// the program under test.
#include "tests/support/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/scoped.h"

namespace rz::test {
namespace {

using ::testing::HasSubstr;

// Keeps every option the caller set but forces the binary to /bin/sh and passes the script through
// -c.
RunResult sh(const std::string& script, RunOptions o = {}) {
  o.binary = "/bin/sh";
  return run_binary({"-c", script}, o);
}

TEST(Runner, SeparatesStreamsAndStatus) {
  // Each stream must come back on its own, and the exit code must be the script's own 3.
  RunResult r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
}

// The child must not inherit arbitrary variables: RZ_RUNNER_LEAK has to read as unset, while
// TSAN_OPTIONS passes through and the EXTRA and tz options are added.
TEST(Runner, MinimalEnvironmentWithFreshHome) {
  ScopedEnv leak("RZ_RUNNER_LEAK", "yes");
  // A sanitized child must halt at a finding as the test would.
  ScopedEnv tsan("TSAN_OPTIONS", "halt_on_error=1");
  RunOptions o;
  o.env["EXTRA"] = "1";
  o.tz = "Asia/Kolkata";
  o.path_prepend = {"/first"};
  RunResult r =
      sh("echo \"$HOME|$TZ|$EXTRA|${RZ_RUNNER_LEAK-unset}|${TSAN_OPTIONS-unset}\"; echo \"$PATH\"; test -d "
         "\"$HOME\"",
         o);
  ASSERT_EQ(r.status, 0) << r.describe();
  // Only the first output line, the echoed variables, is compared; HOME must equal the directory
  // the result reports.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), r.home + "|Asia/Kolkata|1|unset|halt_on_error=1");
  // The prepended directory must come first, with the rest of PATH after its colon.
  EXPECT_THAT(r.out, HasSubstr("\n/first:"));
  ASSERT_TRUE(r.home_dir);
}

TEST(Runner, StdinModes) {
  RunOptions bytes;
  bytes.stdin_mode = Stdin::Bytes;
  bytes.stdin_bytes = std::string(300000, 'x');  // more than a pipe holds
  EXPECT_EQ(sh("wc -c", bytes).out, "300000\n");

  EXPECT_EQ(sh("wc -c").out, "0\n");  // /dev/null

  RunOptions closed;
  closed.stdin_mode = Stdin::Closed;
  EXPECT_EQ(sh("if [ -e /proc/self/fd/0 ]; then echo open; else echo closed; fi", closed).out, "closed\n");
}

TEST(Runner, PseudoTerminalsPassBytesUntranslated) {
  RunOptions o;
  o.stdout_tty = true;
  // Only stdout is a pseudo-terminal here, so stderr stays a pipe; "tty\n" must arrive without the
  // newline becoming a carriage return and newline.
  RunResult r = sh("test -t 1 && printf 'tty\\n'; test -t 2 || printf 'pipe\\n' >&2", o);
  EXPECT_EQ(r.out, "tty\n");
  EXPECT_EQ(r.err, "pipe\n");

  RunOptions in;
  in.stdin_mode = Stdin::Terminal;
  in.stdin_bytes = "typed\n";
  r = sh("test -t 0 && read line && echo \"got $line\"", in);
  EXPECT_EQ(r.out, "got typed\n");
}

TEST(Runner, TimeLimitKillsTheWholeGroup) {
  RunOptions o;
  o.time_limit = std::chrono::milliseconds(300);
  // The background sleep outlives the shell's own child, so the run ends well under 5000 ms only
  // if the limit kills the whole process group; output written before the kill must still be kept.
  RunResult r = sh("printf before; sleep 30 & sleep 30", o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "before");
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(r.elapsed.count(), 5000);
}

TEST(Runner, MissingProgramIsReported) {
  RunOptions o;
  o.binary = "/nonexistent/program";
  RunResult r = run_binary({}, o);
  // 127 is the status a shell gives for a command it cannot run.
  EXPECT_EQ(r.status, 127);
}

}  // namespace
}  // namespace rz::test
