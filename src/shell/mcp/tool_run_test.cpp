/*
 * Tests run_tool against a small tree that stands in for the program's commands, with each command
 * under "t" ending its run in a different way. ToolRunTree builds that tree, and its call()
 * prefixes "t" to the words. The tests check several things: the result text and error flag for
 * every kind of ending; that the output stack depth is back where it was after each run; that
 * flags are reset between calls; that real-output writes are captured only during a run; that
 * before_run failures are ignored; and that concurrent calls are serialized. The last test checks
 * the 60-second boundary of token_expires_within.
 */
#include "shell/mcp/tool_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "core/exit.h"
#include "core/output.h"
#include "tests/support/scoped.h"

namespace rz::shell::mcp {
namespace {

using cli::Args;
using cli::Command;

// A tree whose commands exercise the ways a run can end.
struct ToolRunTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("ruridez-evu", "A unified CLI");
  // Number of "slow" runs in progress at this moment, raised on entry and lowered on exit.
  std::atomic<int> running{0};
  // Highest value running has reached, which the threading test expects to be exactly 1.
  std::atomic<int> most_running{0};

  Command& add(Command& parent, const std::string& use, cli::Handler run) {
    auto c = std::make_unique<Command>(use, "");
    c->run = std::move(run);
    return parent.add(std::move(c));
  }

  ToolRunTree() {
    out::init();                             // std::cout into the output stack, as in the program
    root->set_err([](std::string_view) {});  // the library's own messages are not under test
    Command& t = add(*root, "t", [](Command&, const Args&) -> Status { return {}; });
    // Persistent on "t", so every child accepts -o, and "print" echoes which value reached the
    // run.
    t.persistent_flags().add_string("output", 'o', "", "output format");
    add(t, "print", [](Command& c, const Args& args) -> Status {
      std::cout << "cout:" << (args.empty() ? "" : args[0]) << "\n";
      out::write("out:" + c.lookup_flag("output")->as_string() + "\n");
      return {};
    });
    add(t, "silent", [](Command&, const Args&) -> Status { return {}; });
    add(t, "fail", [](Command&, const Args&) -> Status {
      // This text is still returned after the error text, giving "it broke\npartial".
      std::cout << "partial";
      return Error("it broke");
    });
    add(t, "exit", [](Command&, const Args& args) -> Status {
      std::cout << "before exit";
      // Inside run_tool this unwinds as an ExitRequest: status 3 makes an error result "exit
      // status 3\nbefore exit", while status 0 keeps the output as a success.
      exit_process(std::stoi(args.at(0)));
    });
    add(t, "throw", [](Command&, const Args&) -> Status {
      out::push();  // left behind by the failing command
      out::write("inner");
      throw std::runtime_error("thrown");
    });
    add(t, "real", [](Command&, const Args&) -> Status {
      // During a run, real-output writes go into the capture, so this line becomes the tool's
      // text.
      out::write_real("colour line\n");
      return {};
    });
    Command& flags = add(t, "flags", [](Command& c, const Args&) -> Status {
      std::cout << "yes=" << (c.flags().find("yes")->as_bool() ? "true" : "false")
                << " given=" << c.flags().find("yes")->changed();
      return {};
    });
    flags.flags().add_bool("yes", 'y', false, "skip confirmation");
    add(t, "slow", [this](Command&, const Args&) -> Status {
      int now = ++running;
      int seen = most_running.load();
      // Raises most_running to now unless another thread has already stored a higher value; a
      // failed exchange reloads seen and tries again.
      while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
      }
      // The pause keeps the count raised long enough that overlapping runs would show up in
      // most_running.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      return {};
    });
  }

  ToolResult call(std::vector<std::string> words) {
    // Every test command lives under "t", and the words passed to rerun exclude the program name.
    words.insert(words.begin(), "t");
    return run_tool(*root, words);
  }
};

TEST(RunTool, ResultsByHowTheRunEnded) {
  ToolRunTree t;
  // Each case must leave the depth here, including "throw", which pushes a layer of its own that
  // the capture has to pop.
  const size_t depth = out::depth();
  struct Case {
    std::vector<std::string> words;
    std::string text;
    bool is_error;
  };
  // Error texts are the failure, a newline, then the captured output, so the unknown flag, with
  // nothing printed, ends in a bare newline.
  const Case cases[] = {
      {{"print", "hi", "-o", "json"}, "cout:hi\nout:json\n", false},
      {{"silent"}, "Command executed successfully.", false},
      {{"fail"}, "it broke\npartial", true},
      {{"exit", "3"}, "exit status 3\nbefore exit", true},
      {{"exit", "0"}, "before exit", false},
      {{"throw"}, "thrown\ninner", true},
      {{"real"}, "colour line\n", false},
      {{"print", "--nope"}, "unknown flag: --nope\n", true},
  };
  for (const Case& c : cases) {
    ToolResult r = t.call(c.words);
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text) << c.words[0];
    }
    EXPECT_EQ(r.is_error, c.is_error) << c.words[0] << ": " << r.text;
    EXPECT_EQ(out::depth(), depth) << c.words[0] << ": the capture must be gone";
  }
}

TEST(RunTool, FlagsDoNotCarryOverToTheNextCall) {
  ToolRunTree t;
  // given= prints changed(); the second call shows that rerun resets both the value and the
  // changed state from the first call.
  EXPECT_EQ(t.call({"flags", "--yes=true"}).text, "yes=true given=1");
  EXPECT_EQ(t.call({"flags"}).text, "yes=false given=0");
  EXPECT_EQ(t.call({"flags", "--yes=false"}).text, "yes=false given=1");
}

TEST(RunTool, RealOutputIsWrittenThroughAgainAfterTheRun) {
  ToolRunTree t;
  // This layer is pushed outside the run; after the run, write_real must bypass it again, so it
  // pops empty.
  out::push();
  EXPECT_EQ(t.call({"real"}).text, "colour line\n");
  out::write_real("(a line on the real standard output)\n");  // not into the layer pushed here
  EXPECT_EQ(out::pop_raw(), "");
}

TEST(RunTool, BeforeRunRunsFirstAndItsFailureIsIgnored) {
  ToolRunTree t;
  int calls = 0;
  // The hook throws, yet the command still runs and its result is a success.
  ToolResult r = run_tool(*t.root, {"t", "print", "x"}, [&] {
    ++calls;
    throw std::runtime_error("refresh failed");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.is_error) << r.text;
  // No -o was given, so the flag keeps its empty default and "out:" has nothing after it.
  EXPECT_EQ(r.text, "cout:x\nout:\n");
}

TEST(RunTool, CallsFromSeveralThreadsRunOneAtATime) {
  ToolRunTree t;
  std::vector<std::thread> threads;
  // Four threads making three calls each give twelve runs competing for the lock.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) EXPECT_FALSE(t.call({"slow"}).is_error);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.most_running.load(), 1);
}

TEST(TokenExpiry, ReadsTheStoredExpiry) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path());
  // With a 60-second margin the cutoff is 1700000060: that value counts as expiring, 1700000061
  // does not, and the fractional 1700000030.9 is read as a number.
  const std::time_t now = 1'700'000'000;
  struct Case {
    const char* document;  // nullptr: no file
    bool expiring;
  };
  const Case cases[] = {
      {nullptr, false},
      {"global:\n  token: t\n", false},
      {"global:\n  token_expires_at: 1700000030\n", true},
      {"global:\n  token_expires_at: 1699999000\n", true},
      {"global:\n  token_expires_at: 1700000060\n", true},
      {"global:\n  token_expires_at: 1700000061\n", false},
      {"global:\n  token_expires_at: 1700000030.9\n", true},
      {"global:\n  token_expires_at: soon\n", false},
      {"global: [1, 2]\n", false},
      {"token_expires_at: 1\n", false},
      {": not yaml: [\n", false},
  };
  for (const Case& c : cases) {
    // Removed before each case so that the nullptr case really finds no file, whatever the
    // previous case wrote.
    std::remove(home.file(".config/ruridez-evu/config.yaml").c_str());
    if (c.document) home.write(".config/ruridez-evu/config.yaml", c.document, 0600);
    EXPECT_EQ(token_expires_within(std::chrono::seconds(60), now), c.expiring)
        << (c.document ? c.document : "(no file)");
  }
}

}  // namespace
}  // namespace rz::shell::mcp
