// The app commands run in process against the fake gateway: what each sends,
// prints and exits with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/furnel_bench.h"
#include "tests/support/grpc_runs.h"

namespace rz::furnel {
namespace {

using fakes::Reply;

// Every call carries the token.
void run_app_cases(const std::vector<test::GrpcRun>& cases) {
  // The header list is checked on the calls each case makes, so a case whose request body matches
  // still fails when the bearer token is missing.
  test::expect_runs<test::FurnelBench>(cases, {.headers = {{"authorization", "Bearer t"}}});
}

// The first app sets every column the table shows. The second sets only its name, organization and
// MCP flag. The reply's cursor makes the table print its closing "Next cursor" line.
const char* const kTwoApps = R"({"apps": [
    {"name": "fn", "organizationName": "acme", "runtime": {"python": {"version": "3.12"}},
     "deploymentState": "DEPLOYMENT_STATE_DEPLOYED", "resourceTier": "RESOURCE_TIER_SMALL",
     "activeVersion": 2, "createdAtMs": "1700000000000"},
    {"name": "g", "organizationName": "acme", "mcpEnabled": true}],
  "nextCursor": "c2"})";

// The table pads every column to its widest cell and ends each row with a tab. Without -l the
// request carries limit 100. "ls" is an alias, and --org fills organizationName. A negative limit
// is sent as given. Control characters in names and cursors print as escapes, and the column width
// counts the escaped text. When both --org-name and --org are given, the request shows the
// --org-name value. With -l 0 the limit is left out of the request; apps print as [] rather than
// null, and an empty cursor is omitted.
TEST(AppList, Run) {
  run_app_cases({
      {.name = "wide table with cursor",
       .path = {"app", "list"},
       .args = {"-o", "wide"},
       .calls = {{"ListApps", Reply::json(kTwoApps), R"({"limit":100})"}},
       .out = "NAME   \tRUNTIME    \tSTATE   \tTIER   \tVERSION\tCREATED            \tMCP\t\n"
              "acme/fn\tpython:3.12\tdeployed\tsmall  \tv2     \t2023-11-14T22:13:20\t   \t\n"
              "acme/g \tunknown    \tunknown \tdefault\tv0     \t-                  \tyes\t\n"
              "\nNext cursor: c2\n"},
      {.name = "table without MCP",
       .path = {"app", "ls"},
       .args = {"--org", "id-1", "-l", "-5", "--cursor", "c1"},
       .calls = {{"ListApps", Reply::json(R"({"apps": [{"name": "fn"}]})"),
                  R"({"organizationName":"id-1","limit":-5,"cursor":"c1"})"}},
       .out = "NAME\tRUNTIME\tSTATE  \tTIER   \tVERSION\tCREATED\t\n"
              "/fn \tunknown\tunknown\tdefault\tv0     \t-      \t\n"},
      {.name = "control characters of names show as escapes",
       .path = {"app", "list"},
       .calls = {{"ListApps",
                  Reply::json(R"({"apps": [{"name": "f\u001b]0;PWNED\u0007", "organizationName": "a\u009bb"}],
                                  "nextCursor": "c\u001b[2J"})"),
                  R"({"limit":100})"}},
       .out = "NAME                    \tRUNTIME\tSTATE  \tTIER   \tVERSION\tCREATED\t\n"
              "a\\u009bb/f\\x1b]0;PWNED\\a\tunknown\tunknown\tdefault\tv0     \t-      \t\n"
              "\nNext cursor: c\\x1b[2J\n"},
      {.name = "empty",
       .path = {"app", "list"},
       .args = {"--org-name", "acme", "--org", "id-1"},
       .calls = {{"ListApps", Reply::json("{}"), R"({"organizationName":"acme","limit":100})"}},
       .out = "No apps found.\n"},
      {.name = "empty json",
       .path = {"app", "list"},
       .args = {"-o", "json", "-l", "0"},
       .calls = {{"ListApps", Reply::json(R"({"nextCursor": ""})"), R"({})"}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"apps\": []\n  }\n}\n"},
      {.name = "yaml",
       .path = {"app", "list"},
       .args = {"-o", "yaml"},
       .calls = {{"ListApps", Reply::json(R"({"apps": [{"name": "fn"}], "nextCursor": "c9"})"),
                  R"({"limit":100})"}},
       .out = "apps:\n"
              "  - id: \"\"\n    name: fn\n    orgname: \"\"\n    runtime: unknown\n    state: unknown\n"
              "    tier: default\n    storagemode: unspecified\n    version: 0\n    activeversion: 0\n"
              "    description: \"\"\n    mcpenabled: false\n    createdat: \"-\"\n    updatedat: \"\"\n"
              "    lastinvokedat: \"\"\n    dependencies: []\n    env: {}\n    limits: null\n    "
              "scaling: null\n"
              "    autonomous: null\n"
              "nextcursor: c9\n"},
  });
}

TEST(AppCreate, Run) {
  // The reply gives the state and tier as numbers; the printed record below shows them as
  // lower-case names with sorted keys.
  const std::string created = R"({"appId": "id-7", "deploymentState": 8, "appliedTier": 3})";
  const std::string printed =
      "{\n  \"app_id\": \"id-7\",\n  \"applied_tier\": \"large\",\n  \"deployment_state\": \"created\"\n}\n";
  // Printed on standard error whenever a runtime-related flag is given. Those flags never reach
  // the request.
  const std::string warning =
      "Warning: runtime selection is now derived from draft code source; create only stores app metadata.\n";
  // -t "LARGE" is matched regardless of case. The env entries follow split_env_var: "B" is
  // dropped, "A" keeps its last value and "C" keeps "=x". Only the limits that were given are
  // sent. Without --storage-mode, storage is persistent.
  run_app_cases({
      {.name = "flags and env entries",
       .path = {"app", "create"},
       .args = {"acme:fn", "-t", "LARGE", "--cpu", "500", "-e", "A=1", "-e", "B", "-e", "A=2", "-e", "C==x",
                "--runtime", "rust"},
       .calls =
           {{"CreateApp", Reply::json(created),
             R"({"organizationName":"acme","name":"fn","env":{"A":"2","C":"=x"},"limits":{"cpuMillicores":500},)"
             R"("resourceTier":"RESOURCE_TIER_LARGE","storageMode":"STORAGE_MODE_PERSISTENT"})"}},
       .out = printed,
       .err = warning},
      {.name = "every request field",
       .path = {"app", "create"},
       .args = {"fn",
                "--org-name",
                "cfg",
                "--memory",
                "256",
                "--timeout-secs",
                "9",
                "--reserved",
                "1",
                "--storage-mode",
                "TTL",
                "--ttl",
                "60",
                "--description",
                "d",
                "--input-schema",
                "{}",
                "--output-schema",
                "[]",
                "--mcp-enabled",
                "-e",
                "K=a,b",
                "--rust-target",
                "wasm",
                "--toolchain",
                "1.82"},
       .calls =
           {{"CreateApp", Reply::json(created),
             R"({"organizationName":"cfg","name":"fn","env":{"K":"a,b"},"limits":{"memoryMb":256,"timeoutSecs":9},)"
             R"("scaling":{"reservedCapacity":1},"storageMode":"STORAGE_MODE_TTL","ttlSeconds":60,"description":"d",)"
             R"("inputSchema":"{}","outputSchema":"[]","mcpEnabled":true})"}},
       .out = printed,
       .err = warning},
      {.name = "defaults: no limits, no scaling, no warning",
       .path = {"app", "create"},
       .args = {"fn", "-o", "json"},
       .calls = {{"CreateApp", Reply::json("{}"),
                  R"({"name":"fn","storageMode":"STORAGE_MODE_PERSISTENT"})"}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"app_id\": \"\",\n    \"applied_tier\": "
              "\"default\",\n"
              "    \"deployment_state\": \"unknown\"\n  }\n}\n"},
      {.name = "bad tier fails before any call",
       .path = {"app", "create"},
       .args = {"fn", "--tier", "Huge"},
       .err = "Error: invalid resource tier \"Huge\" (valid: small, medium, large, xlarge)\n",
       .status = 1},
      {.name = "bad storage mode",
       .path = {"app", "create"},
       .args = {"fn", "--storage-mode", "disk", "-o", "json"},
       .err = "{\n  \"status\": \"error\",\n  \"error\": \"invalid storage mode \\\"disk\\\" (valid: "
              "persistent, "
              "ephemeral, ttl)\"\n}\n",
       .status = 1},
      {.name = "already exists",
       .path = {"app", "create"},
       .args = {"fn"},
       .calls = {{"CreateApp", Reply::error(grpc::StatusCode::ALREADY_EXISTS, "app exists"),
                  R"({"name":"fn","storageMode":"STORAGE_MODE_PERSISTENT"})"}},
       .err = "Error: app exists\n",
       .status = 6},
  });
}

// Each case gets the same reply, so the printed app is the same in every case. The cases differ
// only in the request they send.
TEST(AppUpdate, Run) {
  const std::string app = R"({"app": {"id": "a1", "name": "fn", "createdAtMs": "1700000000000"}})";
  const std::string printed =
      "{\n  \"id\": \"a1\",\n  \"name\": \"fn\",\n  \"runtime\": \"unknown\",\n"
      "  \"deployment_state\": \"unknown\",\n  \"resource_tier\": \"default\",\n"
      "  \"storage_mode\": \"unspecified\",\n  \"version\": 0,\n  \"active_version\": 0,\n"
      "  \"created_at\": \"2023-11-14T22:13:20Z\"\n}\n";
  // --mcp-enabled takes a word. "TRUE" reads as true whatever its case, and "yes" reads as false
  // rather than failing.
  run_app_cases({
      {.name = "mcp TRUE",
       .path = {"app", "update"},
       .args = {"o:fn", "--mcp-enabled", "TRUE"},
       .calls = {{"UpdateAppConfig", Reply::json(app),
                  R"({"organizationName":"o","appName":"fn","mcpEnabled":true})"}},
       .out = printed},
      {.name = "mcp yes is false",
       .path = {"app", "update"},
       .args = {"fn", "--mcp-enabled", "yes"},
       .calls = {{"UpdateAppConfig", Reply::json(app), R"({"appName":"fn","mcpEnabled":false})"}},
       .out = printed},
      {.name = "nothing given sends nothing",
       .path = {"app", "update"},
       .args = {"fn"},
       .calls = {{"UpdateAppConfig", Reply::json(app), R"({"appName":"fn"})"}},
       .out = printed},
      {.name = "autonomous from one flag",
       .path = {"app", "update"},
       .args = {"fn", "--auto-min-instances", "2"},
       .calls = {{"UpdateAppConfig", Reply::json(app),
                  R"({"appName":"fn","autonomous":{"minInstances":2}})"}},
       .out = printed},
      {.name = "given zeros and partial pairs",
       .path = {"app", "update"},
       .args = {"fn", "--memory", "0", "--cpu", "7", "--reserved", "3", "-t", "default", "--description", "",
                "--auto-mode", "Scale-Only", "--auto-predictive", "True", "-e", "X=1", "-e", "X"},
       .calls =
           {{"UpdateAppConfig", Reply::json(app),
             R"({"appName":"fn","env":{"X":"1"},"limits":{"cpuMillicores":7},"scaling":{"reservedCapacity":3},)"
             R"("autonomous":{"mode":"AUTONOMOUS_MODE_SCALE_ONLY","predictiveWarmingEnabled":true}})"}},
       .out = printed},
      {.name = "bad autonomous mode",
       .path = {"app", "update"},
       .args = {"fn", "--auto-mode", "sometimes"},
       .err =
           "Error: invalid autonomous mode \"sometimes\" (valid: disabled, enabled, tier-only, scale-only)\n",
       .status = 1},
      {.name = "bad tier",
       .path = {"app", "update"},
       .args = {"fn", "-t", "tiny"},
       .err = "Error: invalid resource tier \"tiny\" (valid: small, medium, large, xlarge)\n",
       .status = 1},
      {.name = "update failed",
       .path = {"app", "update"},
       .args = {"fn"},
       .calls = {{"UpdateAppConfig", Reply::json("{}"), R"({"appName":"fn"})"}},
       .err = "Error: update failed\n",
       .status = 1},
  });
}

// "show" is an alias of get. A reply without an app is "app not found", with status 1. NOT_FOUND
// exits with 5, and in JSON mode the message is written as an error record on standard error.
TEST(AppGetAndState, Run) {
  run_app_cases({
      {.name = "get",
       .path = {"app", "show"},
       .args = {"acme:fn", "-o", "yaml"},
       .calls = {{"GetApp", Reply::json(R"({"app": {"id": "a1"}})"),
                  R"({"organizationName":"acme","appName":"fn"})"}},
       .out = "id: a1\nname: \"\"\norgname: \"\"\nruntime: unknown\nstate: unknown\ntier: default\n"
              "storagemode: unspecified\nversion: 0\nactiveversion: 0\ndescription: \"\"\nmcpenabled: false\n"
              "createdat: \"-\"\nupdatedat: \"\"\nlastinvokedat: \"\"\ndependencies: []\nenv: {}\nlimits: "
              "null\n"
              "scaling: null\nautonomous: null\n"},
      {.name = "get without app",
       .path = {"app", "get"},
       .args = {"fn"},
       .calls = {{"GetApp", Reply::json("{}"), R"({"appName":"fn"})"}},
       .err = "Error: app not found\n",
       .status = 1},
      {.name = "not found",
       .path = {"app", "get"},
       .args = {"fn"},
       .calls = {{"GetApp", Reply::error(grpc::StatusCode::NOT_FOUND, "no app fn"), R"({"appName":"fn"})"}},
       .err = "Error: no app fn\n",
       .status = 5},
      {.name = "not found in json",
       .path = {"app", "get"},
       .args = {"fn", "-o", "json"},
       .calls = {{"GetApp", Reply::error(grpc::StatusCode::NOT_FOUND, "no app fn"), R"({"appName":"fn"})"}},
       .err = "{\n  \"status\": \"error\",\n  \"error\": \"no app fn\"\n}\n",
       .status = 5},
      {.name = "state, nothing optional",
       .path = {"app", "state"},
       .args = {"fn"},
       .calls = {{"GetAppState",
                  Reply::json(R"({"appId": "a1", "deploymentState": "DEPLOYMENT_STATE_COLD"})"),
                  R"({"appName":"fn"})"}},
       .out =
           "\nApp State\n  App ID: a1\n  Deployment State: cold\n  Current Replicas: 0\n  Needs Activation: "
           "false\n"},
      {.name = "state, everything",
       .path = {"app", "state"},
       .args = {"fn"},
       .calls = {{"GetAppState",
                  Reply::json(
                      R"({"appId": "a1", "deploymentState": 4, "currentReplicas": 2, "needsActivation": true,
                       "estimatedLatencyMs": "1500", "lastInvokedAtMs": "1700000000000",
                       "archivedAtMs": "1700000001000"})"),
                  R"({"appName":"fn"})"}},
       .out = "\nApp State\n  App ID: a1\n  Deployment State: archived\n  Current Replicas: 2\n"
              "  Needs Activation: true\n  Estimated Latency: 1500ms\n  Last Invoked: 2023-11-14T22:13:20Z\n"
              "  Archived At: 2023-11-14T22:13:21Z\n"},
      {.name = "state json",
       .path = {"app", "state"},
       .args = {"fn", "-o", "json"},
       .calls = {{"GetAppState", Reply::json(R"({"appId": "a1", "lastInvokedAtMs": "-1"})"),
                  R"({"appName":"fn"})"}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"app_id\": \"a1\",\n"
              "    \"deployment_state\": \"unknown\",\n    \"deployed_cluster_id\": \"\",\n"
              "    \"current_replicas\": 0,\n    \"needs_activation\": false,\n    \"estimated_latency_ms\": "
              "0\n  "
              "}\n}\n"},
  });
}

// The general --timeout of an hour must not reach CreateApp. Its deadline has to fall between 25
// and 35 seconds from the start, a margin around the fixed 30 seconds that allows for the run's
// own time.
TEST(AppCreate, RunsUnderItsOwnThirtySecondDeadline) {
  test::FurnelBench b;
  b.server.on("CreateApp", Reply::json("{}"));
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(b.run_case({"app", "create", "fn", "--timeout", "1h"}).exit_status, 0);
  const auto deadline = b.server.calls("CreateApp")[0].deadline;
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline - before, std::chrono::seconds(25));
  EXPECT_LT(*deadline - before, std::chrono::seconds(35)) << "not the configured hour";
}

// Numbers are 32-bit on the wire: a larger one is the library's flag error.
TEST(AppFlags, NumbersOutsideTheirWireRangeFailBeforeAnyCall) {
  // 2147483648 is one past the largest 32-bit signed value, and 4294967296 is one past the largest
  // 32-bit unsigned value. Each must fail while the flags are parsed.
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  const Case cases[] = {
      {{"app", "list", "-l", "2147483648"},
       "Error: invalid argument \"2147483648\" for \"-l, --limit\" flag: strconv.ParseInt: parsing "
       "\"2147483648\": value out of range\n"},
      {{"app", "create", "fn", "--memory", "4294967296"},
       "Error: invalid argument \"4294967296\" for \"--memory\" flag: strconv.ParseUint: parsing "
       "\"4294967296\": value out of range\n"},
  };
  for (const Case& c : cases) {
    test::FurnelBench b;
    test::TreeRun r = b.run_case(c.words);
    // Compared only up to "Usage:", since the flag library writes the usage text after the error.
    EXPECT_EQ(r.err.substr(0, r.err.find("Usage:")), c.error);
    EXPECT_EQ(r.exit_status, 1);
    // No call of any kind may reach the fake server.
    EXPECT_TRUE(b.server.calls().empty());
  }
}

// The confirmation question goes to standard error. "Y" and "  y please" confirm, so leading
// spaces are skipped and only the first word counts. -y or --yes skips the question.
// PERMISSION_DENIED exits with 4.
TEST(AppDelete, Run) {
  const std::string question = "Are you sure you want to delete app acme:fn? [y/N] ";
  const std::string deleted = "{\n  \"app_id\": \"acme:fn\",\n  \"status\": \"deleted\"\n}\n";
  const std::string request = R"({"organizationName":"acme","appName":"fn"})";
  std::vector<test::GrpcRun> cases = {
      {.name = "Y",
       .path = {"app", "rm"},
       .args = {"acme:fn"},
       .in = "Y\n",
       .calls = {{"DeleteApp", Reply::json("{}"), request}},
       .out = deleted,
       .err = question},
      {.name = "y with more words",
       .path = {"app", "delete"},
       .args = {"acme:fn"},
       .in = "  y please\n",
       .calls = {{"DeleteApp", Reply::json("{}"), request}},
       .out = deleted,
       .err = question},
      {.name = "--yes asks nothing",
       .path = {"app", "delete"},
       .args = {"acme:fn", "-y"},
       .calls = {{"DeleteApp", Reply::json("{}"), request}},
       .out = deleted},
      {.name = "failure after yes",
       .path = {"app", "delete"},
       .args = {"acme:fn", "--yes"},
       .calls = {{"DeleteApp", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "not yours"), request}},
       .err = "Error: not yours\n",
       .status = 4},
  };
  // Each of these declines: "yes" is not a lone y, an empty line, no input at all, and "n" on the
  // first line, since the later "y" is never read.
  for (const char* no : {"yes\n", "\n", "", "n\ny\n"}) {
    cases.push_back({.name = "declined",
                     .path = {"app", "delete"},
                     .args = {"acme:fn"},
                     .in = no,
                     .out = "Deletion cancelled.\n",
                     .err = question});
  }
  run_app_cases(cases);
}

}  // namespace
}  // namespace rz::furnel
