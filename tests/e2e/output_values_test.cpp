// What a user reads through the shell's output layers is what the service
// sent: payloads as they came (no longer JSON once a number became a date,
// or re-indented and re-sorted), YAML values as JSON shows them, and times
// only where the printer knows a field is one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace rz::test
