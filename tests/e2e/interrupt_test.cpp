// An interrupt or terminate signal during a command: what the command had
// printed still comes out, through the output layers, and the process ends
// with 128 + the signal. A second signal ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "furnel_compute.pb.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/background.h"

namespace rz::test {
namespace {

using fakes::ComputeServer;
using fakes::Frame;
using fakes::Reply;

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

RunOptions against(const ComputeServer& server) {
  return {.env = {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}}};
}

TEST(Interrupt, StreamedOutputPassesTheLayersAndTheStatusNamesTheSignal) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE("signal " + std::to_string(c.signal));
    ComputeServer server;
    script_stalled_log(server, "STEP RESULT\nbuilt at 1700000000\n");
    BackgroundRun run(kCompileLogs, against(server));
    ASSERT_TRUE(run.started()) << run.start_error();
    ASSERT_TRUE(server.wait_for_calls(3, std::chrono::seconds(30)));

    run.signal(c.signal);
    RunResult r = run.finish();
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.signal, 0) << r.describe();
    EXPECT_EQ(r.status, c.status) << r.describe();
    // Header colour and local time: the layers ran over the capture.
    EXPECT_EQ(r.out,
              "Streaming compile logs (deploy_id: D)\n"
              "\x1b[96;1mSTEP\x1b[0;22m \x1b[96;1mRESULT\x1b[0;22m\n"
              "built at 2023-11-14T22:13:20Z\n"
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
  RunOptions o = against(server);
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
// end-of-run steps cannot finish; the second interrupt ends the process.
TEST(Interrupt, SecondSignalEndsAStuckEndAtOnce) {
  std::string log;
  for (int i = 0; i < 16384; ++i) log += std::string(63, 'a') + "\n";  // 1 MiB, far beyond a pipe
  ComputeServer server;
  script_stalled_log(server, log);
  BackgroundRun run(kCompileLogs, against(server));
  ASSERT_TRUE(run.started()) << run.start_error();
  ASSERT_TRUE(server.wait_for_calls(3, std::chrono::seconds(30)));

  run.signal(SIGINT);
  ASSERT_TRUE(run.read_until("Streaming compile logs (deploy_id: D)\naaa")) << "the captured output starts";
  run.signal(SIGINT);
  EXPECT_TRUE(run.wait_exit()) << "still writing into a full pipe";
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 130) << r.describe();
  EXPECT_EQ(r.signal, 0);
  EXPECT_LT(r.out.size(), log.size()) << "cut short";
  EXPECT_EQ(r.out.rfind("Streaming compile logs (deploy_id: D)\n" + std::string(63, 'a') + "\n", 0), 0u);
}

}  // namespace
}  // namespace rz::test
