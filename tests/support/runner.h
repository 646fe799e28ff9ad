#pragma once
// End-to-end runner: starts a built program as a child process and returns
// its standard output, standard error and exit status separately.
//
//   using namespace rz::test;
//   RunResult r = run_binary({"fixture", "print", "hi"}, {.program = Program::Fixture});
//   EXPECT_EQ(r.status, 0) << r.describe();
//   EXPECT_EQ(r.out, "hi\n");
//
// What the child gets, unless RunOptions says otherwise:
// - a minimal environment (not the test's): PATH, HOME, TZ, the sanitizers'
//   options the test runs with (sanitizer_options) and whatever
//   RunOptions::env adds; so nothing of the developer's shell leaks in, while
//   a sanitized program halts at a finding as the test would;
// - HOME: a fresh temporary directory, kept alive by the RunResult so the
//   test can read what the program wrote there (RunResult::home);
// - TZ=UTC;
// - PATH: RunOptions::path_prepend, then the directory of the fake helper
//   programs (tests/fakes/bin/*, built into ${RZ_BINARY_DIR}/tests), then
//   /usr/local/bin:/usr/bin:/bin;
// - standard input /dev/null (or the given bytes, or closed, or a terminal);
// - standard output and error on pipes, each optionally on a pseudo-terminal
//   of its own (raw mode, so the bytes read are the bytes written, with no
//   "\n" -> "\r\n" translation);
// - its own session and process group, all of which is killed when the time
//   limit passes (RunResult::timed_out is then set).
// The run ends when the child has exited and its pipes have reached end of
// file (a grandchild that keeps a pipe open therefore holds the run up to
// the time limit, as it would hold up a shell's `$(...)`). Pseudo-terminals
// are drained of what is there once the child has exited.
//
// Binaries: RZ_BIN (release program) and RZ_FIXTURE_BIN (the program with
// the test-only fixture tree), both set by CTest.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/scoped.h"

namespace rz::test {

enum class Program { Release, Fixture };

enum class Stdin { DevNull, Bytes, Closed, Terminal };

struct RunOptions {
  Program program = Program::Release;
  std::string binary;  // explicit path; overrides `program`

  // Variables set (a value) or removed (nullopt) over the base environment.
  std::map<std::string, std::optional<std::string>> env;
  bool inherit_env = false;  // base: the test's environment instead of the minimal one
  std::string home;          // empty: a fresh temporary directory
  std::string tz = "UTC";
  std::vector<std::string> path_prepend;
  std::string cwd;  // empty: the test's working directory

  Stdin stdin_mode = Stdin::DevNull;
  std::string stdin_bytes;  // for Stdin::Bytes and Stdin::Terminal (typed into the terminal)

  bool stdout_tty = false;
  bool stderr_tty = false;
  unsigned short tty_cols = 80;
  unsigned short tty_rows = 24;

  std::chrono::milliseconds time_limit{30000};

  // >= 0: the child runs as this user, in the group of the same number and
  // no other (tests run as root: this is how they show what another user
  // meets, such as a terminal it cannot open). A temporary HOME is given to
  // that user.
  int user = -1;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128 + signal when killed by a signal
  int signal = 0;   // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::chrono::milliseconds elapsed{0};
  long max_rss_kib = 0;               // the child's peak resident memory (getrusage), in KiB
  std::string home;                   // the HOME the child ran with
  std::shared_ptr<TempDir> home_dir;  // keeps a temporary HOME alive

  // A multi-line summary (status, output, error) for assertion messages.
  std::string describe() const;
  // Sets `status` and `signal` from a wait status of waitpid.
  void set_ended(int wstatus);
};

// Runs the program with `args` (without the program name). Never throws;
// a failure to start the child is reported as status 127 with the reason in
// `err`.
RunResult run_binary(const std::vector<std::string>& args, const RunOptions& options = {});

// In a child just forked, with its standard streams in place: closes every
// other descriptor, puts SIGPIPE back to its default, blocks no signal,
// becomes `user` (when >= 0), changes to `cwd` (when given) and executes
// `argv[0]`; a step that fails ends the child with status 126. Returns only
// when the exec failed. Async-signal-safe.
void exec_in_child(const char* cwd, char* const* argv, char* const* envp, int user = -1);

// In a forked child: becomes `user`, in its group of the same number and no
// other. False when a step fails (only root may). Async-signal-safe.
bool become_user(int user);

// Leaves out a row of a table test that cannot run here, saying so in the
// test's output as GTEST_SKIP does for a whole test (which would leave out
// the rest of the table too).
void skip_row(std::string_view row, std::string_view why);

// Gives a temporary HOME to RunOptions::user (nothing when it is -1).
void give_home(const std::string& home, int user);

// Whether `user` may execute `program` (every folder on its path searchable
// by it): false where the checkout lies in a folder only root may enter.
bool user_can_run(int user, const std::string& program);

// Paths of the programs under test (from RZ_BIN / RZ_FIXTURE_BIN); empty when
// the variable is unset.
std::string release_binary();
std::string fixture_binary();
// The directory of the fake helper programs put first on PATH.
std::string fake_helpers_dir();

// ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS and LSAN_OPTIONS as set in the
// test's environment, for every child a test starts: a sanitized child then
// runs as the test does (halting at its first finding, with the same
// suppressions) instead of with the sanitizers' defaults.
std::vector<std::pair<std::string, std::string>> sanitizer_options();

// The program run_binary would start for `options`, and the environment it
// would give it with `home` as HOME ("NAME=value" entries).
std::string program_for(const RunOptions& options);
std::vector<std::string> child_environment(const RunOptions& options, const std::string& home);

// A pseudo-terminal of options.tty_cols x tty_rows in raw mode (the bytes
// read are the bytes written), both ends close-on-exec: ends[0] the
// parent's side, ends[1] the child's. False, with errno, when none opens.
bool open_raw_pty(int ends[2], const RunOptions& options);

}  // namespace rz::test
