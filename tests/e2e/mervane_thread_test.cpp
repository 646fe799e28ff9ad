// Live thread watching through the shell: each event line is on standard
// output before the next event is sent, and on a terminal the lines carry
// their colours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/workflow_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::Frame;
using fakes::Reply;
using ::testing::HasSubstr;

// Builds the four stream events of one run: started, a step started, that step completed, then
// failure at step 2. With a gate, the step-started frame and everything after it wait until the
// gate opens, so only the created and started lines can appear first. A null gate sends all four
// at once.
std::vector<Frame> run_events(const std::shared_ptr<fakes::Gate>& gate) {
  std::vector<Frame> frames = {
      Frame::of_json(R"({"started": {"scriptName": "hello", "totalSteps": 2}})"),
      Frame::of_json(
          R"({"stepStarted": {"stepPath": "1", "name": "fetch", "primitive": "call", "tool": "http"}})"),
      Frame::of_json(R"({"stepCompleted": {"stepPath": "1", "name": "fetch", "durationMs": "1500"}})"),
      Frame::of_json(R"({"failed": {"error": "bad", "failedStepPath": "2", "failedStepName": "parse"}})"),
  };
  if (gate) frames[1].after_gate(gate);
  return frames;
}

TEST(MervaneThread, EachEventLineIsOutBeforeTheNextEvent) {
  fakes::WorkflowServer server;
  server.on("CreateThread", Reply::json(R"({"threadId": "thr_1"})"));
  auto gate = fakes::Gate::manual();
  // CreateThread yields the first line, and the started frame the second; the gated stream holds
  // the rest.
  server.on("WatchThread", Reply::stream(run_events(gate)));

  // The program's standard output is a pipe into tee, so the test can read
  // what has come out while the program still runs.
  TempDir dir;
  const std::string seen = dir.file("seen");
  RunOptions o;
  o.binary = "/bin/sh";
  // The paths reach the shell as variables, so the script names them without splicing them into
  // its text. STATUS receives mervane's own exit code, because the pipeline's status is that of
  // tee.
  o.env = {{"RZ", release_binary()}, {"SEEN", seen}, {"STATUS", dir.file("status")}};
  RunResult r;
  // run_binary blocks until the shell ends, and the shell cannot end while the gate is shut, so it
  // runs on its own thread while this one polls the file.
  std::thread child([&] {
    r = run_binary({"-c", "{ \"$RZ\" mervane thread run hello --api-endpoint " + server.endpoint() +
                              "; echo $? > \"$STATUS\"; } | tee \"$SEEN\""},
                   o);
  });

  const std::string first = "▶ Thread created: thr_1\n▶ Thread started: hello (2 steps)\n";
  std::string so_far;
  // Polls every 10 ms, up to 1000 times (about 10 s), and stops as soon as the file holds exactly
  // the two lines. If output were held back until exit, the file would stay empty and the loop
  // would run out.
  for (int i = 0; i < 1000 && so_far != first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    so_far = read_file(seen).value_or("");
  }
  EXPECT_EQ(so_far, first) << "the first lines were not shown while the stream was held";
  // Opening the gate releases the held frames, and the join waits for the shell and tee to finish.
  gate->open();
  child.join();

  // tee passes everything on, so r.out is the whole stream: durationMs 1500 prints as 1.5s.
  EXPECT_EQ(r.out, first +
                       "  → Step 1: fetch [call] http\n"
                       "  ✓ Step 1: fetch (1.5s)\n"
                       "✗ Thread failed at step 2 (parse): bad\n")
      << r.describe();
  // A failed thread still leaves mervane's exit status at 0; echo adds the newline.
  EXPECT_EQ(read_file(dir.file("status")).value_or(""), "0\n");
  EXPECT_EQ(server.verify(), "");
}

TEST(MervaneThread, EventLinesAreColouredOnATerminal) {
  fakes::WorkflowServer server;
  server.on("CreateThread", Reply::json(R"({"threadId": "thr_1"})"));
  server.on("WatchThread", Reply::stream(run_events(nullptr)));
  RunOptions o;
  o.stdout_tty = true;
  RunResult r = run_binary({"mervane", "thread", "run", "hello", "--api-endpoint", server.endpoint()}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  // Cyan marks creation, start and step start, green a completed step and red the failure; each
  // reset comes after the line's newline.
  EXPECT_EQ(r.out,
            "\x1b[36m▶ Thread created: thr_1\n\x1b[0m"
            "\x1b[36m▶ Thread started: hello (2 steps)\n\x1b[0m"
            "\x1b[36m  → Step 1: fetch [call] http\n\x1b[0m"
            "\x1b[32m  ✓ Step 1: fetch (1.5s)\n\x1b[0m"
            "\x1b[31m✗ Thread failed at step 2 (parse): bad\n\x1b[0m")
      << r.describe();
}

// A watch is followed live: the status lines and the colour lines come out
// in the order they were printed.
TEST(MervaneThread, PollingIsPacedAndItsLinesComeInOrder) {
  fakes::WorkflowServer server;
  // WatchThread is refused, and the test expects the command to fall back to polling GetThread.
  server.on("WatchThread", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
  // Three replies are registered in order: pending, running with step 1 of 2, then completed.
  // Exactly three polls are expected.
  for (const char* json : {R"({"status": "THREAD_STATUS_PENDING"})",
                           R"({"status": "THREAD_STATUS_RUNNING", "currentStepPath": "1", "totalSteps": 2,
                               "currentStepName": "fetch"})",
                           R"({"status": "THREAD_STATUS_COMPLETED"})"}) {
    server.on("GetThread", Reply::json(json));
  }
  RunResult r = run_binary({"mervane", "thread", "watch", "thr_1", "--api-endpoint", server.endpoint()});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out,
            "Status: pending\nStatus: running\n  Step 1/2: fetch\nStatus: completed\n✓ Thread completed\n");
  const auto polls = server.calls("GetThread");
  ASSERT_EQ(polls.size(), 3u);
  // Each gap between consecutive polls must be at least 500 ms; three polls give two gaps.
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].received - polls[i - 1].received, std::chrono::milliseconds(500));
  }
  EXPECT_EQ(server.verify(), "");
}

}  // namespace
}  // namespace rz::test

namespace rz::test {
namespace {

using ::testing::Not;

// On a terminal the table's status words are coloured; as JSON or YAML
// values they are what the service means, never our colours.
TEST(MervaneThread, ListAsJsonOrYamlOnATerminalCarriesNoColours) {
  fakes::WorkflowServer server;
  // With always, the same reply serves the table, JSON and YAML runs.
  server.always("ListThreads", Reply::json(R"({"threads": [{"threadId": "thr_1", "scriptName": "hello",
                                                        "status": "THREAD_STATUS_RUNNING"}]})"));
  RunOptions o;
  o.stdout_tty = true;
  RunResult table = run_binary({"mervane", "thread", "list", "--api-endpoint", server.endpoint()}, o);
  EXPECT_EQ(table.status, 0) << table.describe();
  EXPECT_THAT(table.out, HasSubstr("\x1b[36mrunning\x1b[0m")) << table.describe();

  RunResult json =
      run_binary({"mervane", "thread", "list", "-o", "json", "--api-endpoint", server.endpoint()}, o);
  EXPECT_EQ(json.status, 0) << json.describe();
  // Parsing with exceptions off marks bad input as discarded instead of throwing.
  // THREAD_STATUS_RUNNING must arrive in the data as the plain word running.
  const auto doc = nlohmann::json::parse(strip_ansi(json.out), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.describe();
  EXPECT_EQ(doc["data"][0]["status"], "running") << json.describe();

  RunResult yaml =
      run_binary({"mervane", "thread", "list", "-o", "yaml", "--api-endpoint", server.endpoint()}, o);
  EXPECT_EQ(yaml.status, 0) << yaml.describe();
  EXPECT_THAT(yaml.out, HasSubstr("  status: running\n")) << yaml.describe();
  // The YAML text is checked as printed, with no stripping, so a cyan code in it would fail here.
  EXPECT_THAT(yaml.out, Not(HasSubstr("\x1b[36m"))) << yaml.describe();
}

}  // namespace
}  // namespace rz::test
