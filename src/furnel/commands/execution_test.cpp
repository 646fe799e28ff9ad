// The execution commands run in process against the fake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/furnel_bench.h"

namespace rz::furnel {
namespace {

using fakes::Frame;
using fakes::Reply;
using namespace std::chrono_literals;

constexpr const char* kFull = R"({"execution": {
  "id": "e1", "appId": "a1", "appName": "fn", "status": "EXECUTION_STATUS_COMPLETED", "functionVersion": 3,
  "startedAtMs": "1700000000000", "completedAtMs": "1700000001000", "error": "warn", "result": "eyJvayI6dHJ1ZX0=",
  "logs": "line1\nline2", "metrics": {"coldStartMs": "5", "executionMs": "1500", "memoryUsedMb": 64, "wasWarm": true,
  "cpuUsedMs": "7"}}})";

TEST(ExecutionGetAndLogs, Run) {
  struct Case {
    const char* name;
    std::vector<std::string> path, args;
    Reply reply;
    std::string out, err;
    int status;
    int deadline_s;  // 0: the configured time-out (5 minutes)
  };
  const Case cases[] = {
      {"get: every line",
       {"execution", "get"},
       {"e1"},
       Reply::json(kFull),
       "\nExecution Details\n  ID: e1\n  App ID: a1\n  App Name: fn\n  Status: completed\n  Version: v3\n"
       "  Started: 2023-11-14T22:13:20Z\n  Completed: 2023-11-14T22:13:21Z\n\n  Metrics:\n    Cold Start: "
       "5ms\n"
       "    Execution: 1500ms\n    Memory Used: 64 MB\n    CPU Used: 7ms\n    Was Warm: yes\n\n  Error: "
       "warn\n"
       "\n  Result:\n    {\"ok\":true}\n\n  Logs:\n    line1\nline2\n",
       "",
       0,
       300},
      {"show: the lines whose values are set",
       {"exec", "show"},
       {"e1"},
       Reply::json(R"({"execution": {"id": "e1", "status": "EXECUTION_STATUS_PENDING", "metrics": {}}})"),
       "\nExecution Details\n  ID: e1\n  App ID: \n  Status: pending\n\n  Metrics:\n    Cold Start: 0ms\n"
       "    Execution: 0ms\n    Memory Used: 0 MB\n    CPU Used: 0ms\n    Was Warm: no\n",
       "",
       0,
       300},
      {"get json: the result is text",
       {"execution", "get"},
       {"e1", "-o", "json"},
       Reply::json(
           R"({"execution": {"id": "e1", "appId": "a1", "status": "EXECUTION_STATUS_FAILED", "result": "eyJvayI6dHJ1ZX0="}})"),
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"id\": \"e1\",\n    \"app_id\": \"a1\",\n"
       "    \"status\": \"failed\",\n    \"result\": \"{\\\"ok\\\":true}\"\n  }\n}\n",
       "",
       0,
       300},
      {"get: no execution",
       {"execution", "get"},
       {"e1"},
       Reply::json("{}"),
       "",
       "Error: execution not found\n",
       1,
       300},
      {"logs: raw in every format, flags ignored",
       {"execution", "logs"},
       {"e1", "-o", "json", "--limit", "2", "--offset", "3"},
       Reply::json(kFull),
       "line1\nline2",
       "",
       0,
       10},
      {"logs: no execution",
       {"execution", "logs"},
       {"e1"},
       Reply::json("{}"),
       "",
       "Error: execution not found\n",
       1,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FurnelBench b;
    b.server.on("GetExecution", c.reply);
    test::TreeRun r = b.run(c.path, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    auto calls = b.server.calls("GetExecution");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(), R"({"executionId":"e1"})");
    EXPECT_NEAR(std::chrono::duration<double>(*calls[0].deadline - calls[0].received).count(), c.deadline_s,
                2);
  }
}

Frame watch(const std::string& execution_json, const std::string& chunk_b64 = "") {
  std::string json = "{";
  if (!execution_json.empty()) json += "\"execution\": " + execution_json;
  if (!chunk_b64.empty())
    json += std::string(execution_json.empty() ? "" : ", ") + "\"outputChunk\": \"" + chunk_b64 + "\"";
  return Frame::of_json(json + "}");
}

TEST(ExecutionStreamAndWatch, Run) {
  const std::string running = R"({"id": "e1", "status": "EXECUTION_STATUS_RUNNING"})";
  const std::string done =
      R"({"id": "e1", "status": "EXECUTION_STATUS_COMPLETED", "metrics": {"executionMs": "1500"}, "result": "b2s="})";
  const std::string failed = R"({"id": "e1", "status": "EXECUTION_STATUS_FAILED", "error": "boom"})";
  struct Case {
    const char* name;
    std::vector<std::string> path, args;
    Reply reply;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {"stream: chunks, then stop at the terminal execution though the stream stays open",
       {"execution", "stream"},
       {"e1"},
       Reply::stream(
           {watch("", "aGkK"), watch(running, "bW9yZQo="), watch(done, "ZW5kCg=="), watch("", "bGF0ZQo=")})
           .then_hang(),
       "hi\nmore\nend\n",
       "",
       0},
      {"tail: end of stream is success",
       {"execution", "tail"},
       {"e1"},
       Reply::stream({watch("", "eA==")}),
       "x",
       "",
       0},
      {"stream: a failure after output",
       {"execution", "stream"},
       {"e1"},
       Reply::stream({watch("", "eA==")}, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")),
       "x",
       "Error: gone\n",
       5},
      {"watch: status lines, chunks only without an execution",
       {"execution", "watch"},
       {"e1"},
       Reply::stream({watch(running, "aWdub3JlZA=="), watch("", "Y2h1bmsK"), watch(done), watch(failed)}),
       "[running] e1\nchunk\n[completed] e1 (1.5s)\n  Result: ok\n",
       "",
       0},
      {"watch: a failed execution with its error",
       {"execution", "watch"},
       {"e1"},
       Reply::stream({watch(failed)}),
       "[failed] e1 error=boom\n",
       "",
       0},
      {"watch json: one envelope per message",
       {"execution", "watch"},
       {"e1", "-o", "json"},
       Reply::stream({watch(running), watch(failed)}),
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"id\": \"e1\",\n    \"app_id\": \"\",\n"
       "    \"status\": \"running\"\n  }\n}\n{\n  \"status\": \"success\",\n  \"data\": {\n    \"id\": "
       "\"e1\",\n"
       "    \"app_id\": \"\",\n    \"status\": \"failed\",\n    \"error\": \"boom\"\n  }\n}\n",
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FurnelBench b;
    b.server.on("WatchExecution", c.reply);
    test::TreeRun r = b.run(c.path, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    auto calls = b.server.calls("WatchExecution");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(), R"({"executionId":"e1"})");
    EXPECT_NEAR(std::chrono::duration<double>(*calls[0].deadline - calls[0].received).count(), 300, 2);
  }
}

TEST(ExecutionList, IsNotSupported) {
  test::FurnelBench b;
  test::TreeRun r = b.run_bare({"execution", "ls", "x", "--status", "failed", "-l", "5", "--cursor", "c"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_after_banner, "Error: execution list is not supported by the current API\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(b.server.calls().empty());
}

}  // namespace
}  // namespace rz::furnel
