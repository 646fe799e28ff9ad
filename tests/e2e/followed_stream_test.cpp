// Commands that follow a server stream, run as people run them: into a pipe
// each line comes out as it arrives, `| head -1` ends the run, and an MCP
// tool that follows a stream still returns the whole of it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "furnel_compute.pb.h"
#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/compute_server.h"
#include "tests/fakes/workflow_server.h"
#include "tests/support/background.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::Frame;
using fakes::Reply;
namespace pb = tavri::furnel::v1;

Frame chunk(const std::string& text) {
  pb::WatchExecutionResponse m;
  m.set_output_chunk(text);
  return Frame::of(m);
}

Frame execution(pb::ExecutionStatus status) {
  pb::WatchExecutionResponse m;
  m.mutable_execution()->set_id("e1");
  m.mutable_execution()->set_status(status);
  return Frame::of(m);
}

Frame thread_event(const std::string& json) { return Frame::of_json(json); }

// One command against the fake of its service: the frames of its stream,
// and what it shows.
struct StreamCase {
  const char* name;
  bool workflow;  // mervane's service, else furnel's
  std::vector<std::string> args;
  std::string method;
  std::vector<Frame> frames;  // the first, then the rest
  std::string first;          // what the first frame shows
  std::string whole;          // what the whole stream shows
};

// One envelope a line.
const std::string kRunningDoc = R"({"status":"success","data":{"id":"e1","app_id":"","status":"running"}})"
                                "\n";
const std::string kCompletedDoc =
    R"({"status":"success","data":{"id":"e1","app_id":"","status":"completed"}})"
    "\n";

std::vector<StreamCase> stream_cases() {
  return {
      {"execution stream",
       false,
       {"furnel", "execution", "stream", "e1"},
       "WatchExecution",
       {chunk("first line\n"), chunk("second line\n"), execution(pb::EXECUTION_STATUS_COMPLETED)},
       "first line\n",
       "first line\nsecond line\n"},
      // Each document as the service sent it, not taken for one to render.
      {"execution watch -o json",
       false,
       {"furnel", "execution", "watch", "e1", "-o", "json"},
       "WatchExecution",
       {execution(pb::EXECUTION_STATUS_RUNNING), execution(pb::EXECUTION_STATUS_COMPLETED)},
       kRunningDoc,
       kRunningDoc + kCompletedDoc},
      {"thread watch",
       true,
       {"mervane", "thread", "watch", "thr_1"},
       "WatchThread",
       {thread_event(R"({"started": {"scriptName": "hello", "totalSteps": 1}})"),
        thread_event(R"({"completed": {"durationMs": "5", "stepsExecuted": 1}})")},
       "▶ Thread started: hello (1 steps)\n",
       "▶ Thread started: hello (1 steps)\n✓ Thread completed in 5ms (1 steps)\n"},
  };
}

// The fake of a case's service, with its stream scripted.
struct Service {
  std::unique_ptr<fakes::ComputeServer> compute;
  std::unique_ptr<fakes::WorkflowServer> workflow;

  Service(const StreamCase& c, Reply reply) {
    if (c.workflow) {
      workflow = std::make_unique<fakes::WorkflowServer>();
      workflow->on(c.method, std::move(reply));
    } else {
      compute = std::make_unique<fakes::ComputeServer>();
      compute->on(c.method, std::move(reply));
    }
  }

  std::string endpoint() const { return workflow ? workflow->endpoint() : compute->endpoint(); }

  // The command line with the endpoint.
  std::vector<std::string> args(const StreamCase& c) const {
    std::vector<std::string> a = c.args;
    a.insert(a.end(), {"--api-endpoint", endpoint()});
    return a;
  }
};

RunOptions with_token() { return {.env = {{"FURNEL_TOKEN", "t"}}}; }

TEST(FollowedStream, EachLineReachesAPipeAsItArrives) {
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    auto gate = fakes::Gate::manual();
    std::vector<Frame> frames = c.frames;
    frames[1].after_gate(gate);
    Service service(c, Reply::stream(frames));
    BackgroundRun run(service.args(c), with_token());
    ASSERT_TRUE(run.started()) << run.start_error();
    // The rest of the stream is held back until the first lines are out.
    EXPECT_TRUE(run.read_until(c.first)) << "got so far: " << run.read_so_far();
    gate->open();
    RunResult r = run.finish();
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.whole);
  }
}

// The reader goes after the first line while the stream stays open: the run
// ends as a writer into a closed pipe does, without waiting for the server.
TEST(FollowedStream, HeadOneEndsTheRun) {
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    Service service(c, Reply::stream({c.frames[0]}).then_hang());
    TempDir dir;
    RunOptions o = with_token();
    o.binary = "/bin/bash";
    o.env["RZ"] = release_binary();
    o.env["STATUS"] = dir.file("status");
    std::string line = "\"$RZ\"";
    for (const std::string& word : service.args(c)) line += " '" + word + "'";
    line += " | head -1; echo \"${PIPESTATUS[0]}\" > \"$STATUS\"";
    // Far below the stream's own time limit (five minutes), far above a
    // loaded machine's start.
    o.time_limit = std::chrono::seconds(60);
    RunResult r = run_binary({"-c", line}, o);
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.out, c.first.substr(0, c.first.find('\n') + 1));
    EXPECT_EQ(read_file(dir.file("status")).value_or(""), "141\n") << r.describe();
  }
}

// A chat that fails mid-line, both outputs in one pipe (`2>&1`): the text
// that came, then the error on a line of its own.
TEST(FollowedStream, AFailedChatPutsItsErrorOnALineOfItsOwn) {
  fakes::ComputeServer server;
  server.on("StreamChatCompletion",
            Reply::stream({Frame::of_json(R"({"choices": [{"delta": {"content": "partial answer"}}]})")},
                          grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  RunResult r = run_binary(
      {"-c", "exec \"$0\" furnel models chat m 2>&1", env_or_fail("RZ_BIN")},
      {.binary = "/bin/sh", .env = {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}}});
  EXPECT_EQ(r.status, 1) << r.describe();
  const size_t text = r.out.find("partial answer");
  ASSERT_NE(text, std::string::npos) << r.describe();
  const std::string want = "partial answer\nError: rpc error: code = Unavailable desc = gone\n";
  EXPECT_EQ(r.out.substr(text, want.size()), want) << r.describe();
}

// An MCP client gets a streaming tool's whole output in its result.
TEST(FollowedStream, AnMcpToolReturnsTheWholeStream) {
  fakes::ComputeServer server;
  server.on("WatchExecution", Reply::stream({chunk("first line\n"), chunk("second line\n"),
                                             execution(pb::EXECUTION_STATUS_COMPLETED)}));
  McpChild child(env_or_fail("RZ_BIN"), {{"FURNEL_TOKEN", "t"}});
  child.initialize();
  Json r = child.call("furnel_execution_stream", {{"api-endpoint", server.endpoint()}, {"args", {"e1"}}});
  EXPECT_FALSE(McpChild::is_error(r)) << McpChild::text_of(r);
  EXPECT_EQ(McpChild::text_of(r), "first line\nsecond line\n");
  child.close_stdin();
  child.drain_stdout();
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
}  // namespace rz::test
