// The app commands run in process against the fake gateway: what each sends,
// prints and exits with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "furnel/commands/command_bench_test.h"

namespace rz::furnel {
namespace {

using bench::expect_runs;
using bench::RunCase;
using fakes::Reply;

std::string app_method(const std::vector<std::string>& words) {
  const std::string& leaf = words[1];
  if (leaf == "create") return "CreateApp";
  if (leaf == "get" || leaf == "show") return "GetApp";
  if (leaf == "list" || leaf == "ls") return "ListApps";
  if (leaf == "delete" || leaf == "rm") return "DeleteApp";
  if (leaf == "update") return "UpdateAppConfig";
  return "GetAppState";
}

const char* const kTwoApps = R"({"apps": [
    {"name": "fn", "organizationName": "acme", "runtime": {"python": {"version": "3.12"}},
     "deploymentState": "DEPLOYMENT_STATE_DEPLOYED", "resourceTier": "RESOURCE_TIER_SMALL",
     "activeVersion": 2, "createdAtMs": "1700000000000"},
    {"name": "g", "organizationName": "acme", "mcpEnabled": true}],
  "nextCursor": "c2"})";

TEST(AppList, Run) {
  expect_runs(app_method,
              {
                  {"wide table with cursor",
                   {"app", "list", "-o", "wide"},
                   Reply::json(kTwoApps),
                   R"({"limit":100})",
                   "NAME   \tRUNTIME    \tSTATE   \tTIER   \tVERSION\tCREATED            \tMCP\t\n"
                   "acme/fn\tpython:3.12\tdeployed\tsmall  \tv2     \t2023-11-14T22:13:20\t   \t\n"
                   "acme/g \tunknown    \tunknown \tdefault\tv0     \t-                  \tyes\t\n"
                   "\nNext cursor: c2\n",
                   ""},
                  {"table without MCP",
                   {"app", "ls", "--org", "id-1", "-l", "-5", "--cursor", "c1"},
                   Reply::json(R"({"apps": [{"name": "fn"}]})"),
                   R"({"organizationName":"id-1","limit":-5,"cursor":"c1"})",
                   "NAME\tRUNTIME\tSTATE  \tTIER   \tVERSION\tCREATED\t\n"
                   "/fn \tunknown\tunknown\tdefault\tv0     \t-      \t\n",
                   ""},
                  {"empty",
                   {"app", "list", "--org-name", "acme", "--org", "id-1"},
                   Reply::json("{}"),
                   R"({"organizationName":"acme","limit":100})",
                   "No apps found.\n",
                   ""},
                  {"empty json",
                   {"app", "list", "-o", "json", "-l", "0"},
                   Reply::json(R"({"nextCursor": ""})"),
                   R"({})",
                   "{\n  \"status\": \"success\",\n  \"data\": {\n    \"apps\": []\n  }\n}\n",
                   ""},
                  {"yaml",
                   {"app", "list", "-o", "yaml"},
                   Reply::json(R"({"apps": [{"name": "fn"}], "nextCursor": "c9"})"),
                   R"({"limit":100})",
                   "apps:\n"
                   "  - id: \"\"\n    name: fn\n    orgname: \"\"\n    runtime: unknown\n    state: unknown\n"
                   "    tier: default\n    storagemode: unspecified\n    version: 0\n    activeversion: 0\n"
                   "    description: \"\"\n    mcpenabled: false\n    createdat: \"-\"\n    updatedat: \"\"\n"
                   "    lastinvokedat: \"\"\n    dependencies: []\n    env: {}\n    limits: null\n    "
                   "scaling: null\n"
                   "    autonomous: null\n"
                   "nextcursor: c9\n",
                   ""},
              });
}

TEST(AppCreate, Run) {
  const std::string created = R"({"appId": "id-7", "deploymentState": 8, "appliedTier": 3})";
  const std::string printed =
      "{\n  \"app_id\": \"id-7\",\n  \"applied_tier\": \"large\",\n  \"deployment_state\": \"created\"\n}\n";
  const std::string warning =
      "Warning: runtime selection is now derived from draft code source; create only stores app metadata.\n";
  expect_runs(
      app_method,
      {
          {"flags and env entries",
           {"app", "create", "acme:fn", "-t", "LARGE", "--cpu", "500", "-e", "A=1", "-e", "B", "-e", "A=2",
            "-e", "C==x", "--runtime", "rust"},
           Reply::json(created),
           R"({"organizationName":"acme","name":"fn","env":{"A":"2","C":"=x"},"limits":{"cpuMillicores":500},)"
           R"("resourceTier":"RESOURCE_TIER_LARGE","storageMode":"STORAGE_MODE_PERSISTENT"})",
           printed,
           warning},
          {"every request field",
           {"app",
            "create",
            "fn",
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
           Reply::json(created),
           R"({"organizationName":"cfg","name":"fn","env":{"K":"a,b"},"limits":{"memoryMb":256,"timeoutSecs":9},)"
           R"("scaling":{"reservedCapacity":1},"storageMode":"STORAGE_MODE_TTL","ttlSeconds":60,"description":"d",)"
           R"("inputSchema":"{}","outputSchema":"[]","mcpEnabled":true})",
           printed,
           warning},
          {"defaults: no limits, no scaling, no warning",
           {"app", "create", "fn", "-o", "json"},
           Reply::json("{}"),
           R"({"name":"fn","storageMode":"STORAGE_MODE_PERSISTENT"})",
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"app_id\": \"\",\n    \"applied_tier\": "
           "\"default\",\n"
           "    \"deployment_state\": \"unknown\"\n  }\n}\n",
           ""},
          {"bad tier fails before any call",
           {"app", "create", "fn", "--tier", "Huge"},
           std::nullopt,
           "",
           "",
           "Error: invalid resource tier \"Huge\" (valid: small, medium, large, xlarge)\n",
           1},
          {"bad storage mode",
           {"app", "create", "fn", "--storage-mode", "disk", "-o", "json"},
           std::nullopt,
           "",
           "",
           "{\n  \"status\": \"error\",\n  \"error\": \"invalid storage mode \\\"disk\\\" (valid: "
           "persistent, "
           "ephemeral, ttl)\"\n}\n",
           1},
          {"already exists",
           {"app", "create", "fn"},
           Reply::error(grpc::StatusCode::ALREADY_EXISTS, "app exists"),
           R"({"name":"fn","storageMode":"STORAGE_MODE_PERSISTENT"})",
           "",
           "Error: app exists\n",
           6},
      });
}

TEST(AppUpdate, Run) {
  const std::string app = R"({"app": {"id": "a1", "name": "fn", "createdAtMs": "1700000000000"}})";
  const std::string printed =
      "{\n  \"id\": \"a1\",\n  \"name\": \"fn\",\n  \"runtime\": \"unknown\",\n"
      "  \"deployment_state\": \"unknown\",\n  \"resource_tier\": \"default\",\n"
      "  \"storage_mode\": \"unspecified\",\n  \"version\": 0,\n  \"active_version\": 0,\n"
      "  \"created_at\": \"2023-11-14T22:13:20Z\"\n}\n";
  expect_runs(
      app_method,
      {
          {"mcp TRUE",
           {"app", "update", "o:fn", "--mcp-enabled", "TRUE"},
           Reply::json(app),
           R"({"organizationName":"o","appName":"fn","mcpEnabled":true})",
           printed,
           ""},
          {"mcp yes is false",
           {"app", "update", "fn", "--mcp-enabled", "yes"},
           Reply::json(app),
           R"({"appName":"fn","mcpEnabled":false})",
           printed,
           ""},
          {"nothing given sends nothing",
           {"app", "update", "fn"},
           Reply::json(app),
           R"({"appName":"fn"})",
           printed,
           ""},
          {"autonomous from one flag",
           {"app", "update", "fn", "--auto-min-instances", "2"},
           Reply::json(app),
           R"({"appName":"fn","autonomous":{"minInstances":2}})",
           printed,
           ""},
          {"given zeros and partial pairs",
           {"app",  "update",      "fn",         "--memory",
            "0",    "--cpu",       "7",          "--reserved",
            "3",    "-t",          "default",    "--description",
            "",     "--auto-mode", "Scale-Only", "--auto-predictive",
            "True", "-e",          "X=1",        "-e",
            "X"},
           Reply::json(app),
           R"({"appName":"fn","env":{"X":"1"},"limits":{"cpuMillicores":7},"scaling":{"reservedCapacity":3},)"
           R"("autonomous":{"mode":"AUTONOMOUS_MODE_SCALE_ONLY","predictiveWarmingEnabled":true}})",
           printed,
           ""},
          {"bad autonomous mode",
           {"app", "update", "fn", "--auto-mode", "sometimes"},
           std::nullopt,
           "",
           "",
           "Error: invalid autonomous mode \"sometimes\" (valid: disabled, enabled, tier-only, scale-only)\n",
           1},
          {"bad tier",
           {"app", "update", "fn", "-t", "tiny"},
           std::nullopt,
           "",
           "",
           "Error: invalid resource tier \"tiny\" (valid: small, medium, large, xlarge)\n",
           1},
          {"update failed",
           {"app", "update", "fn"},
           Reply::json("{}"),
           R"({"appName":"fn"})",
           "",
           "Error: update failed\n",
           1},
      });
}

TEST(AppGetAndState, Run) {
  expect_runs(
      app_method,
      {
          {"get",
           {"app", "show", "acme:fn", "-o", "yaml"},
           Reply::json(R"({"app": {"id": "a1"}})"),
           R"({"organizationName":"acme","appName":"fn"})",
           "id: a1\nname: \"\"\norgname: \"\"\nruntime: unknown\nstate: unknown\ntier: default\n"
           "storagemode: unspecified\nversion: 0\nactiveversion: 0\ndescription: \"\"\nmcpenabled: false\n"
           "createdat: \"-\"\nupdatedat: \"\"\nlastinvokedat: \"\"\ndependencies: []\nenv: {}\nlimits: "
           "null\n"
           "scaling: null\nautonomous: null\n",
           ""},
          {"get without app",
           {"app", "get", "fn"},
           Reply::json("{}"),
           R"({"appName":"fn"})",
           "",
           "Error: app not found\n",
           1},
          {"not found",
           {"app", "get", "fn"},
           Reply::error(grpc::StatusCode::NOT_FOUND, "no app fn"),
           R"({"appName":"fn"})",
           "",
           "Error: no app fn\n",
           5},
          {"not found in json",
           {"app", "get", "fn", "-o", "json"},
           Reply::error(grpc::StatusCode::NOT_FOUND, "no app fn"),
           R"({"appName":"fn"})",
           "",
           "{\n  \"status\": \"error\",\n  \"error\": \"no app fn\"\n}\n",
           5},
          {"state, nothing optional",
           {"app", "state", "fn"},
           Reply::json(R"({"appId": "a1", "deploymentState": "DEPLOYMENT_STATE_COLD"})"),
           R"({"appName":"fn"})",
           "\nApp State\n  App ID: a1\n  Deployment State: cold\n  Current Replicas: 0\n  Needs Activation: "
           "false\n",
           ""},
          {"state, everything",
           {"app", "state", "fn"},
           Reply::json(R"({"appId": "a1", "deploymentState": 4, "currentReplicas": 2, "needsActivation": true,
                       "estimatedLatencyMs": "1500", "lastInvokedAtMs": "1700000000000",
                       "archivedAtMs": "1700000001000"})"),
           R"({"appName":"fn"})",
           "\nApp State\n  App ID: a1\n  Deployment State: archived\n  Current Replicas: 2\n"
           "  Needs Activation: true\n  Estimated Latency: 1500ms\n  Last Invoked: 2023-11-14T22:13:20Z\n"
           "  Archived At: 2023-11-14T22:13:21Z\n",
           ""},
          {"state json",
           {"app", "state", "fn", "-o", "json"},
           Reply::json(R"({"appId": "a1", "lastInvokedAtMs": "-1"})"),
           R"({"appName":"fn"})",
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"app_id\": \"a1\",\n"
           "    \"deployment_state\": \"unknown\",\n    \"deployed_cluster_id\": \"\",\n"
           "    \"current_replicas\": 0,\n    \"needs_activation\": false,\n    \"estimated_latency_ms\": "
           "0\n  "
           "}\n}\n",
           ""},
      });
}

TEST(AppCreate, RunsUnderItsOwnThirtySecondDeadline) {
  test::FurnelBench b;
  b.server.on("CreateApp", Reply::json("{}"));
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(bench::run_with_input(b, {"app", "create", "fn", "--timeout", "1h"}).exit_status, 0);
  const auto deadline = b.server.calls("CreateApp")[0].deadline;
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline - before, std::chrono::seconds(25));
  EXPECT_LT(*deadline - before, std::chrono::seconds(35)) << "not the configured hour";
}

// Numbers are 32-bit on the wire: a larger one is the library's flag error.
TEST(AppFlags, NumbersOutsideTheirWireRangeFailBeforeAnyCall) {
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
    test::TreeRun r = bench::run_with_input(b, c.words);
    EXPECT_EQ(r.err.substr(0, r.err.find("Usage:")), c.error);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(b.server.calls().empty());
  }
}

TEST(AppDelete, Run) {
  const std::string question = "Are you sure you want to delete app acme:fn? [y/N] ";
  const std::string deleted = "{\n  \"app_id\": \"acme:fn\",\n  \"status\": \"deleted\"\n}\n";
  const std::string request = R"({"organizationName":"acme","appName":"fn"})";
  std::vector<RunCase> cases = {
      {"Y", {"app", "rm", "acme:fn"}, Reply::json("{}"), request, deleted, question, 0, "Y\n"},
      {"y with more words",
       {"app", "delete", "acme:fn"},
       Reply::json("{}"),
       request,
       deleted,
       question,
       0,
       "  y please\n"},
      {"--yes asks nothing", {"app", "delete", "acme:fn", "-y"}, Reply::json("{}"), request, deleted, "", 0},
      {"failure after yes",
       {"app", "delete", "acme:fn", "--yes"},
       Reply::error(grpc::StatusCode::PERMISSION_DENIED, "not yours"),
       request,
       "",
       "Error: not yours\n",
       4},
  };
  for (const char* no : {"yes\n", "\n", "", "n\ny\n"}) {
    cases.push_back({"declined",
                     {"app", "delete", "acme:fn"},
                     std::nullopt,
                     "",
                     "Deletion cancelled.\n",
                     question,
                     0,
                     no});
  }
  expect_runs(app_method, cases);
}

}  // namespace
}  // namespace rz::furnel
