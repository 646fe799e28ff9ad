// What a user reads through the shell's output layers is what the service
// sent: payloads as they came (no longer JSON once a number became a date,
// or re-indented and re-sorted), YAML values as JSON shows them, and times
// only where the printer knows a field is one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/compute_server.h"
#include "tests/fakes/workflow_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

RunResult furnel_run(const fakes::ComputeServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), "furnel");
  return run_binary(args, {.env = {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}}});
}

TEST(OutputValues, ExecutionLogsComeOutAsTheServiceSentThem) {
  const struct Case {
    const char* name;
    std::string logs;
  } cases[] = {
      {"json lines", "{\"ts\":1765950000,\"msg\":\"up\"}\n{\"ts\":1765950001000,\"bytes\":2147483648}\n"},
      {"one document", "{\"total\": 1.50, \"at\": 1765950000,\n \"b\": [1, 2]}\n"},
      {"text", "took 1765950000 ticks\nSIZE 2147483648\nERROR 500 TIMEOUT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ComputeServer server;
    server.always("GetExecution", fakes::Reply::json(R"({"execution": {"id": "e1", "logs": )" +
                                                     nlohmann::json(c.logs).dump() + "}}"));
    RunResult r = furnel_run(server, {"execution", "logs", "e1"});
    EXPECT_EQ(r.status, 0) << r.describe();
    // A log line of upper-case words is no table's header: not coloured.
    EXPECT_EQ(r.out, c.logs);
  }
}

// YAML is read back by scripts as JSON is: names and values keep their
// digits; the times the printer formats show as times.
TEST(OutputValues, YamlValuesAsSent) {
  fakes::ComputeServer server;
  server.always("GetApp", fakes::Reply::json(R"({"app": {"id": "a1", "name": "img-1700000000",
      "createdAtMs": "1700000000000", "env": {"LIMIT": "2147483648", "SINCE": "at 1700000000"}}})"));
  RunResult r = furnel_run(server, {"app", "get", "img-1700000000", "-o", "yaml"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("name: img-1700000000\n"));
  EXPECT_THAT(r.out, HasSubstr("LIMIT: \"2147483648\"\n"));
  EXPECT_THAT(r.out, HasSubstr("SINCE: at 1700000000\n"));
  EXPECT_THAT(r.out, HasSubstr("createdat: \"2023-11-14T22:13:20Z\"\n"));
}

// A thread's result is the service's data ({"total": 1765950000}): its
// numbers stay numbers, also when the step table follows it and the output
// is no longer one document.
TEST(OutputValues, ThreadResultKeepsItsNumbers) {
  fakes::WorkflowServer server;
  server.on("GetThreadResult",
            fakes::Reply::json(R"({"threadId": "thr_1", "status": "THREAD_STATUS_COMPLETED",
      "outputData": "eyJ0b3RhbCI6IDE3NjU5NTAwMDB9", "durationMs": "2500", "stepsExecuted": 1,
      "steps": [{"stepPath": "1", "name": "fetch", "primitive": "call", "status": "STEP_STATUS_COMPLETED",
                 "durationMs": "1500"}]})"));
  RunResult r = run_binary({"mervane", "thread", "result", "thr_1", "--api-endpoint", server.endpoint()});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("1765950000"));
  EXPECT_THAT(r.out, Not(HasSubstr("2025-12-")));
  EXPECT_THAT(r.out, HasSubstr("\nSteps:\n"));
}

// A thread's output with numbers a double does not hold as sent: an id
// above 2^53, a fraction's trailing zero, an exponent.
const std::string kThreadResult = R"({"threadId": "thr_1", "status": "THREAD_STATUS_COMPLETED",
    "outputData": "eyJpZCI6IDkwMDcxOTkyNTQ3NDA5OTMsICJ2IjogMS41MCwgImUiOiAxZTN9", "durationMs": "2500", "stepsExecuted": 1,
    "steps": [{"stepPath": "1", "name": "fetch", "primitive": "call", "status": "STEP_STATUS_COMPLETED",
               "durationMs": "1500"}]})";

TEST(OutputValues, ThreadResultNumbersAsSent) {
  const struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> want;
  } cases[] = {
      {"text", {}, {"\"id\": 9007199254740993,", "\"v\": 1.50\n", "\"e\": 1e3,"}},
      {"json", {"-o", "json"}, {"\"id\": 9007199254740993,", "\"v\": 1.50\n", "\"e\": 1e3,"}},
      {"yaml", {"-o", "yaml"}, {"id: 9007199254740993\n", "v: 1.50\n", "e: 1e3\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::WorkflowServer server;
    server.always("GetThreadResult", fakes::Reply::json(kThreadResult));
    std::vector<std::string> args = {"mervane", "thread",         "result",
                                     "thr_1",   "--api-endpoint", server.endpoint()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run_binary(args);
    EXPECT_EQ(r.status, 0) << r.describe();
    for (const std::string& want : c.want) EXPECT_THAT(r.out, HasSubstr(want));
  }

  // A tool run of the MCP server (JSON) shows what the command shows.
  fakes::WorkflowServer server;
  server.always("GetThreadResult", fakes::Reply::json(kThreadResult));
  McpChild child(release_binary());
  child.initialize();
  Json r = child.call("mervane_thread_result", {{"api-endpoint", server.endpoint()}, {"args", {"thr_1"}}});
  ASSERT_FALSE(McpChild::is_error(r)) << McpChild::text_of(r);
  for (const char* want : {"\"id\": 9007199254740993,", "\"v\": 1.50\n", "\"e\": 1e3,"}) {
    EXPECT_THAT(McpChild::text_of(r), HasSubstr(want));
  }
}

// The documents a reader other than ours takes from an output: Python's
// json (the whole, or one document a line) or PyYAML (a stream of them);
// null when it takes none.
std::optional<nlohmann::json> documents_read(const std::string& out, const std::string& form) {
  static const char* const kReader = R"(
import json, sys, yaml
text = sys.stdin.read()
if sys.argv[1] == "json":
    try:
        docs = [json.loads(text)]
    except ValueError:
        docs = [json.loads(line) for line in text.splitlines()]
else:
    docs = list(yaml.safe_load_all(text))
print(json.dumps(docs))
)";
  RunResult r = run_binary({"-c", kReader, form},
                           {.binary = "/usr/bin/python3", .stdin_mode = Stdin::Bytes, .stdin_bytes = out});
  if (r.status != 0) return std::nullopt;
  return nlohmann::json::parse(r.out);
}

// Each -o json output is one document or one a line, each -o yaml output a
// stream of documents, and nothing else is between them.
TEST(OutputValues, StructuredOutputsParse) {
  RunResult probe = run_binary({"-c", "import yaml"}, {.binary = "/usr/bin/python3"});
  if (probe.status != 0) GTEST_SKIP() << "python3 with its yaml module is not installed";

  fakes::WorkflowServer workflow;
  workflow.always("GetThreadResult", fakes::Reply::json(kThreadResult));
  workflow.always("StreamStepResult", fakes::Reply::stream({fakes::Frame::of_json(
                                          R"({"step": {"stepPath": "1", "name": "fetch", "primitive": "call",
                                   "outputData": "eyJpZCI6IDkwMDcxOTkyNTQ3NDA5OTMsICJ2IjogMS41MCwgImUiOiAxZTN9"}})")}));
  fakes::ComputeServer compute;
  compute.always(
      "WatchExecution",
      fakes::Reply::stream({
          fakes::Frame::of_json(R"({"execution": {"id": "e1", "status": "EXECUTION_STATUS_RUNNING",
                                                             "startedAtMs": "1700000000000"}})"),
          fakes::Frame::of_json(R"({"outputChunk": "bG9nIGxpbmUK"})"),  // log line
          fakes::Frame::of_json(R"({"execution": {"id": "e1", "status": "EXECUTION_STATUS_COMPLETED",
                                                             "result": "b2s="}})"),
      }));
  compute.always("ListModels", fakes::Reply::json(R"({"data": [{"id": "m1", "ownedBy": "acme"}]})"));

  const struct Case {
    std::vector<std::string> command;
    std::string form;
    // JSON pointers into the list of documents read, and the values there.
    std::vector<std::pair<std::string, nlohmann::json>> want;
    size_t documents;
  } cases[] = {
      {{"mervane", "thread", "result", "thr_1"},
       "json",
       {{"/0/data/output/id", 9007199254740993u}, {"/0/data/thread_id", "thr_1"}},
       1},
      {{"mervane", "thread", "result", "thr_1"},
       "yaml",
       {{"/0/data/output/id", 9007199254740993u}, {"/1/data/0/path", "1"}},
       2},
      {{"mervane", "thread", "steps", "thr_1", "--detail"},
       "json",
       {{"/0/data/0/output/id", 9007199254740993u}},
       1},
      {{"mervane", "thread", "steps", "thr_1", "--detail"}, "yaml", {{"/0/data/0/step_path", "1"}}, 1},
      {{"furnel", "execution", "watch", "e1"},
       "json",
       {{"/0/data/started_at", "2023-11-14T22:13:20Z"}, {"/1/data/status", "completed"}},
       2},
      {{"furnel", "execution", "watch", "e1"},
       "yaml",
       {{"/0/started_at", "2023-11-14T22:13:20Z"}, {"/1/status", "completed"}},
       2},
      {{"furnel", "models", "list"}, "json", {{"/0/data/0/owned_by", "acme"}}, 1},
      {{"furnel", "models", "list"}, "yaml", {{"/0/0/owned_by", "acme"}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.command;
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " -o " + c.form);
    const bool furnel = args[0] == "furnel";
    args.insert(args.end(),
                {"-o", c.form, "--api-endpoint", furnel ? compute.endpoint() : workflow.endpoint()});
    RunResult r = run_binary(args, {.env = {{"FURNEL_TOKEN", "t"}}});
    EXPECT_EQ(r.status, 0) << r.describe();
    const auto docs = documents_read(r.out, c.form);
    if (!docs) {
      ADD_FAILURE() << "not read as " << c.form << ":\n" << r.out;
      continue;
    }
    EXPECT_EQ(docs->size(), c.documents) << r.out;
    for (const auto& [pointer, value] : c.want) {
      const nlohmann::json::json_pointer at(pointer);
      if (docs->contains(at)) {
        EXPECT_EQ(docs->at(at), value) << pointer;
      } else {
        ADD_FAILURE() << pointer << " not in " << docs->dump();
      }
    }
    if (furnel && args[1] == "execution") {
      EXPECT_THAT(r.err, HasSubstr("log line\n"));
    }
  }
}

}  // namespace
}  // namespace rz::test
