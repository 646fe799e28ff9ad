// The execution commands run in process against the fake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/furnel_bench.h"
#include "tests/support/grpc_runs.h"

namespace rz::furnel {
namespace {

using fakes::Frame;
using fakes::Reply;
using namespace std::chrono_literals;

// Every field of the execution is set, so `get` prints each optional line of render_execution and
// `logs` has a log to print; the metrics object being present is what makes the Metrics block
// appear at all.
constexpr const char* kFull = R"({"execution": {
  "id": "e1", "appId": "a1", "appName": "fn", "status": "EXECUTION_STATUS_COMPLETED", "functionVersion": 3,
  "startedAtMs": "1700000000000", "completedAtMs": "1700000001000", "error": "warn", "result": "eyJvayI6dHJ1ZX0=",
  "logs": "line1\nline2", "metrics": {"coldStartMs": "5", "executionMs": "1500", "memoryUsedMb": 64, "wasWarm": true,
  "cpuUsedMs": "7"}}})";

// Each run names the command path and arguments, the calls the fake gateway expects with its reply
// and the request it must receive, and the expected output, error text and exit status; the `show`
// case shows that an empty metrics object still prints the block with zeros, while App ID prints
// empty because that line is unconditional.
TEST(ExecutionGetAndLogs, Run) {
  // get runs under the configured time-out (5 minutes), logs under its own 10 s.
  const std::vector<test::GrpcRun> get = {
      {.name = "get: every line",
       .path = {"execution", "get"},
       .args = {"e1"},
       .calls = {{"GetExecution", Reply::json(kFull), R"({"executionId":"e1"})"}},
       .out =
           "\nExecution Details\n  ID: e1\n  App ID: a1\n  App Name: fn\n  Status: completed\n  Version: v3\n"
           "  Started: 2023-11-14T22:13:20Z\n  Completed: 2023-11-14T22:13:21Z\n\n  Metrics:\n    Cold "
           "Start: "
           "5ms\n"
           "    Execution: 1500ms\n    Memory Used: 64 MB\n    CPU Used: 7ms\n    Was Warm: yes\n\n  Error: "
           "warn\n"
           "\n  Result:\n    {\"ok\":true}\n\n  Logs:\n    line1\nline2\n"},
      {.name = "show: the lines whose values are set",
       .path = {"exec", "show"},
       .args = {"e1"},
       .calls = {{"GetExecution",
                  Reply::json(
                      R"({"execution": {"id": "e1", "status": "EXECUTION_STATUS_PENDING", "metrics": {}}})"),
                  R"({"executionId":"e1"})"}},
       .out =
           "\nExecution Details\n  ID: e1\n  App ID: \n  Status: pending\n\n  Metrics:\n    Cold Start: 0ms\n"
           "    Execution: 0ms\n    Memory Used: 0 MB\n    CPU Used: 0ms\n    Was Warm: no\n"},
      // The function's output and logs are payloads, printed as they are as
      // `execution logs` prints them; the service's other words are escaped.
      {.name = "get: result and logs as they are",
       .path = {"execution", "get"},
       .args = {"e1"},
       .calls =
           {{"GetExecution",
             Reply::json(
                 R"({"execution": {"id": "e\u001b[2J", "error": "bad\u0007", "result": "G1sxbWJvbGQbWzBtCXsibiI6MX0=",
                          "logs": "\u001b[31mred\u001b[0m\nnext"}})"),
             R"({"executionId":"e1"})"}},
       .out = "\nExecution Details\n  ID: e\\x1b[2J\n  App ID: \n  Status: unknown\n\n  Error: bad\\a\n"
              "\n  Result:\n    \x1b[1mbold\x1b[0m\t{\"n\":1}\n\n  Logs:\n    \x1b[31mred\x1b[0m\nnext\n"},
      {.name = "get json: the result is text",
       .path = {"execution", "get"},
       .args = {"e1", "-o", "json"},
       .calls =
           {{"GetExecution",
             Reply::json(
                 R"({"execution": {"id": "e1", "appId": "a1", "status": "EXECUTION_STATUS_FAILED", "result": "eyJvayI6dHJ1ZX0="}})"),
             R"({"executionId":"e1"})"}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"id\": \"e1\",\n    \"app_id\": \"a1\",\n"
              "    \"status\": \"failed\",\n    \"result\": \"{\\\"ok\\\":true}\"\n  }\n}\n"},
      {.name = "get: no execution",
       .path = {"execution", "get"},
       .args = {"e1"},
       .calls = {{"GetExecution", Reply::json("{}"), R"({"executionId":"e1"})"}},
       .err = "Error: execution not found\n",
       .status = 1},
  };
  // `logs` writes only the log field, raw, even under `-o json`, and the offset and limit flags
  // parse but change nothing; a reply without an execution fails in get_execution with exit status
  // 1, as `get` does.
  const std::vector<test::GrpcRun> logs = {
      {.name = "logs: raw in every format, flags ignored",
       .path = {"execution", "logs"},
       .args = {"e1", "-o", "json", "--limit", "2", "--offset", "3"},
       .calls = {{"GetExecution", Reply::json(kFull), R"({"executionId":"e1"})"}},
       .out = "line1\nline2"},
      {.name = "logs: no execution",
       .path = {"execution", "logs"},
       .args = {"e1"},
       .calls = {{"GetExecution", Reply::json("{}"), R"({"executionId":"e1"})"}},
       .err = "Error: execution not found\n",
       .status = 1},
  };
  // Each table is checked against its own call budget, because get builds its context with
  // new_context while logs passes kLogsTimeout.
  test::expect_runs<test::FurnelBench>(get, {.check_call = test::budget_of(300s)});
  test::expect_runs<test::FurnelBench>(logs, {.check_call = test::budget_of(10s)});
}

// Builds one WatchExecutionResponse frame from its JSON form: watch(running) gives {"execution":
// …}, watch("", chunk) gives {"outputChunk": "…"}, and both together are joined by a comma.
Frame watch(const std::string& execution_json, const std::string& chunk_b64 = "") {
  std::string json = "{";
  // The chunk is passed already in base64, the form protobuf's JSON mapping uses for bytes fields.
  if (!execution_json.empty()) json += "\"execution\": " + execution_json;
  // The separator is written only when an execution came first, so a chunk-only frame stays valid
  // JSON.
  if (!chunk_b64.empty())
    json += std::string(execution_json.empty() ? "" : ", ") + "\"outputChunk\": \"" + chunk_b64 + "\"";
  return Frame::of_json(json + "}");
}

// Stream prints every chunk, including the one on the terminal frame, because it writes output
// before checking the status; watch ignores the chunk on any frame that carries an execution and
// prints chunks only from frames without one.
TEST(ExecutionStreamAndWatch, Run) {
  // Not terminal, so both callbacks return true and reading goes on.
  const std::string running = R"({"id": "e1", "status": "EXECUTION_STATUS_RUNNING"})";
  // Terminal, so reading stops here; its 1500 ms is rendered by format_duration_ms as "(1.5s)" on
  // the watch line.
  const std::string done =
      R"({"id": "e1", "status": "EXECUTION_STATUS_COMPLETED", "metrics": {"executionMs": "1500"}, "result": "b2s="})";
  // Terminal with an error; placed after `done` in one case, it is never read, since the callback
  // has already returned false.
  const std::string failed = R"({"id": "e1", "status": "EXECUTION_STATUS_FAILED", "error": "boom"})";
  // The first case ends in a hang, so it passes only if the callback's false return cancels the
  // call; its last chunk is never printed. A failed stream keeps its gRPC code as the exit status:
  // NOT_FOUND gives 5.
  const std::vector<test::GrpcRun> cases = {
      {.name = "stream: chunks, then stop at the terminal execution though the stream stays open",
       .path = {"execution", "stream"},
       .args = {"e1"},
       .calls = {{"WatchExecution",
                  Reply::stream({watch("", "aGkK"), watch(running, "bW9yZQo="), watch(done, "ZW5kCg=="),
                                 watch("", "bGF0ZQo=")})
                      .then_hang(),
                  R"({"executionId":"e1"})"}},
       .out = "hi\nmore\nend\n"},
      // What was shown is not the whole of it.
      {.name = "tail: a stream that ends before the execution does fails",
       .path = {"execution", "tail"},
       .args = {"e1"},
       .calls = {{"WatchExecution", Reply::stream({watch("", "eA==")}), R"({"executionId":"e1"})"}},
       .out = "x",
       .err = "Error: stream ended before the execution finished\n",
       .status = 1},
      {.name = "watch: a stream that ends while the execution runs fails",
       .path = {"execution", "watch"},
       .args = {"e1"},
       .calls = {{"WatchExecution", Reply::stream({watch(running)}), R"({"executionId":"e1"})"}},
       .out = "[running] e1\n",
       .err = "Error: stream ended before the execution finished\n",
       .status = 1},
      {.name = "stream: a failure after output",
       .path = {"execution", "stream"},
       .args = {"e1"},
       .calls = {{"WatchExecution",
                  Reply::stream({watch("", "eA==")}, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")),
                  R"({"executionId":"e1"})"}},
       .out = "x",
       .err = "Error: gone\n",
       .status = 5},
      {.name = "watch: status lines, chunks only without an execution",
       .path = {"execution", "watch"},
       .args = {"e1"},
       .calls = {{"WatchExecution",
                  Reply::stream(
                      {watch(running, "aWdub3JlZA=="), watch("", "Y2h1bmsK"), watch(done), watch(failed)}),
                  R"({"executionId":"e1"})"}},
       .out = "[running] e1\nchunk\n[completed] e1 (1.5s)\n  Result: ok\n"},
      {.name = "watch: the result is a payload, as it is",
       .path = {"execution", "watch"},
       .args = {"e1"},
       .calls =
           {{"WatchExecution",
             Reply::stream({watch(
                 R"({"id": "e1", "status": "EXECUTION_STATUS_COMPLETED", "result": "G1sxbW9rG1swbQ=="})")}),
             R"({"executionId":"e1"})"}},
       .out = "[completed] e1\n  Result: \x1b[1mok\x1b[0m\n"},
      {.name = "watch: a failed execution with its error",
       .path = {"execution", "watch"},
       .args = {"e1"},
       .calls = {{"WatchExecution", Reply::stream({watch(failed)}), R"({"executionId":"e1"})"}},
       .out = "[failed] e1 error=boom\n"},
      // A reader takes the documents one by one; the log between them goes
      // to standard error.
      {.name = "watch json: one envelope a line, the log on standard error",
       .path = {"execution", "watch"},
       .args = {"e1", "-o", "json"},
       .calls = {{"WatchExecution", Reply::stream({watch(running), watch("", "Y2h1bmsK"), watch(failed)}),
                  R"({"executionId":"e1"})"}},
       .out = R"({"status":"success","data":{"id":"e1","app_id":"","status":"running"}})"
              "\n"
              R"({"status":"success","data":{"id":"e1","app_id":"","status":"failed","error":"boom"}})"
              "\n",
       .err = "chunk\n"},
      {.name = "watch yaml: documents after ---, keyed as in json",
       .path = {"execution", "watch"},
       .args = {"e1", "-o", "yaml"},
       .calls = {{"WatchExecution",
                  Reply::stream({watch(R"({"id": "e1", "status": "EXECUTION_STATUS_RUNNING",
                                           "startedAtMs": "1700000000000"})"),
                                 watch("", "Y2h1bmsK"), watch(failed)}),
                  R"({"executionId":"e1"})"}},
       .out = "---\nid: \"e1\"\napp_id: \"\"\napp_name: \"\"\nstatus: running\napp_version: 0\nresult: null\n"
              "error: \"\"\nlogs: \"\"\nstarted_at: \"2023-11-14T22:13:20Z\"\ncompleted_at: \"\"\nmetrics: "
              "null\n"
              "---\nid: \"e1\"\napp_id: \"\"\napp_name: \"\"\nstatus: failed\napp_version: 0\nresult: null\n"
              "error: boom\nlogs: \"\"\nstarted_at: \"\"\ncompleted_at: \"\"\nmetrics: null\n",
       .err = "chunk\n"},
  };
  // All cases share the 300 s budget that watch_execution sets through kWatchTimeout.
  test::expect_runs<test::FurnelBench>(cases, {.check_call = test::budget_of(300s)});
}

// The list command answers with an error before it builds a client, so no RPC is ever made.
TEST(ExecutionList, IsNotSupported) {
  test::FurnelBench b;
  // Every flag, including the short `-l`, must still parse, since the command declares them though
  // its run lambda never reads them.
  test::TreeRun r = b.run_bare({"execution", "ls", "x", "--status", "failed", "-l", "5", "--cursor", "c"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_after_banner, "Error: execution list is not supported by the current API\n");
  EXPECT_EQ(r.exit_status, 1);
  // An empty call record proves the error came from the command itself and not from the gateway.
  EXPECT_TRUE(b.server.calls().empty());
}

}  // namespace
}  // namespace rz::furnel
