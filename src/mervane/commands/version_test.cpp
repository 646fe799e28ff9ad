// "mervane version list|get|rollback" in-process against the fake workflow
// service: the request as sent, what is printed in each format, and the
// exit status.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"
#include "tests/support/wire_bytes.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// Checks the table, YAML, empty and error outputs of version list against one two-version reply.
TEST(VersionList, Run) {
  // Version 2 has tools and both times. Version 1 has neither tools nor a publish time, which the
  // outputs show as an empty cell and "-".
  const Reply two = Reply::json(R"({"versions": [
      {"version": 2, "status": "SCRIPT_VERSION_STATUS_ACTIVE", "toolsRequired": ["http", "llm"],
       "createdAtMs": "1700000000000", "publishedAtMs": "1700000060000"},
      {"version": 1, "status": "SCRIPT_VERSION_STATUS_SUPERSEDED", "createdAtMs": "1699990000000"}]})");
  // The YAML case shows each row as a map with sorted, lower-cased header keys, and an empty tools
  // cell as a quoted empty string. An empty reply prints the plain line even with -o json.
  // NOT_FOUND exits with 5, its numeric gRPC code.
  test::expect_runs<test::MervaneBench>({
      {.name = "a table in reply order, tools joined",
       .path = {"version", "list"},
       .args = {"s"},
       .calls = {{"ListScriptVersions", two, R"({"name":"s"})"}},
       .out = "VERSION  STATUS      TOOLS      CREATED              PUBLISHED           \n"
              "v2       active      http, llm  2023-11-14 22:13:20  2023-11-14 22:14:20  \n"
              "v1       superseded             2023-11-14 19:26:40  -                    \n"},
      {.name = "yaml: maps keyed by the lower-cased headers",
       .path = {"version", "list"},
       .args = {"s", "-o", "yaml"},
       .calls = {{"ListScriptVersions", two, R"({"name":"s"})"}},
       .out =
           "status: ok\ndata:\n  - created: \"2023-11-14 22:13:20\"\n    published: \"2023-11-14 22:14:20\"\n"
           "    status: active\n    tools: http, llm\n    version: v2\n"
           "  - created: \"2023-11-14 19:26:40\"\n    published: \"-\"\n    status: superseded\n"
           "    tools: \"\"\n    version: v1\n"},
      {.name = "none: a plain line in every format",
       .path = {"version", "list"},
       .args = {"s", "-o", "json"},
       .calls = {{"ListScriptVersions", Reply::json("{}"), R"({"name":"s"})"}},
       .out = "No versions found.\n"},
      {.name = "not found",
       .path = {"version", "list"},
       .args = {"s"},
       .calls = {{"ListScriptVersions", Reply::error(grpc::StatusCode::NOT_FOUND, "no script s"),
                  R"({"name":"s"})"}},
       .out = "Error: no script s\n\n",
       .status = 5},
  });
}

// Covers parsing of the version text, the JSON and YAML shapes of one version, and errors before
// and after the call.
TEST(VersionGet, Run) {
  // This reply has no tools and no publish time, so JSON shows tools_required as null and
  // published_at as "-".
  const Reply v3 = Reply::json(R"({"version": 3, "status": "SCRIPT_VERSION_STATUS_COMPILING",
                                   "createdAtMs": "1700000000000"})");
  // Shared by every case that gets v3 back. The fake reply is fixed, so these cases differ only in
  // the request they expect, which is where the parsed number shows.
  const std::string v3_json =
      "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"created_at\": \"2023-11-14 22:13:20\",\n"
      "    \"published_at\": \"-\",\n    \"status\": \"compiling\",\n    \"tools_required\": null,\n"
      "    \"version\": 3\n  }\n}\n";
  // Parse failures list no calls, because the command stops before any request is sent.
  const std::string bad = "Error: invalid version number: ";
  // The requests trace read_version_number: "3abc" sends 3, " \t-2" sends -2, " -2147483648" sends
  // INT32_MIN and "+3" sends 3. "2147483648" and the 23-digit number are refused before any call.
  // Parse errors exit with 1, a JSON error comes as an envelope with status "error", and NOT_FOUND
  // exits with 5.
  test::expect_runs<test::MervaneBench>({
      {.name = "sorted keys; no tools is null",
       .path = {"version", "get"},
       .args = {"s", "3"},
       .calls = {{"GetScriptVersion", v3, R"({"name":"s","version":3})"}},
       .out = v3_json},
      {.name = "what follows the digits is ignored",
       .path = {"version", "get"},
       .args = {"s", "3abc"},
       .calls = {{"GetScriptVersion", v3, R"({"name":"s","version":3})"}},
       .out = v3_json},
      {.name = "leading blanks and a sign",
       .path = {"version", "get"},
       .args = {"s", " \t-2"},
       .calls = {{"GetScriptVersion", v3, R"({"name":"s","version":-2})"}},
       .out = v3_json},
      {.name = "the smallest 32-bit number",
       .path = {"version", "get"},
       .args = {"s", " -2147483648"},
       .calls = {{"GetScriptVersion", v3, R"({"name":"s","version":-2147483648})"}},
       .out = v3_json},
      {.name = "yaml: no tools is an empty sequence",
       .path = {"version", "get"},
       .args = {"s", "+3", "-o", "yaml"},
       .calls = {{"GetScriptVersion", v3, R"({"name":"s","version":3})"}},
       .out = "status: ok\ndata:\n  created_at: \"2023-11-14 22:13:20\"\n  published_at: \"-\"\n"
              "  status: compiling\n  tools_required: []\n  version: 3\n"},
      {.name = "tools listed",
       .path = {"version", "get"},
       .args = {"s", "1", "-o", "json"},
       .calls =
           {{"GetScriptVersion",
             Reply::json(
                 R"({"version": 1, "status": 4, "toolsRequired": ["http"], "publishedAtMs": "1700000000000"})"),
             R"({"name":"s","version":1})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"created_at\": \"-\",\n"
              "    \"published_at\": \"2023-11-14 22:13:20\",\n    \"status\": \"active\",\n"
              "    \"tools_required\": [\n      \"http\"\n    ],\n    \"version\": 1\n  }\n}\n"},
      {.name = "a letter first",
       .path = {"version", "get"},
       .args = {"s", "v3"},
       .out = bad + "v3\n\n",
       .status = 1},
      {.name = "beyond 32 bits",
       .path = {"version", "get"},
       .args = {"s", "2147483648"},
       .out = bad + "2147483648\n\n",
       .status = 1},
      {.name = "far beyond 64 bits",
       .path = {"version", "get"},
       .args = {"s", "99999999999999999999999"},
       .out = bad + "99999999999999999999999\n\n",
       .status = 1},
      {.name = "a sign alone",
       .path = {"version", "get"},
       .args = {"s", "-"},
       .out = bad + "-\n\n",
       .status = 1},
      {.name = "empty", .path = {"version", "get"}, .args = {"s", ""}, .out = bad + "\n\n", .status = 1},
      {.name = "json: the error envelope",
       .path = {"version", "get"},
       .args = {"s", "x", "-o", "json"},
       .out = "{\n  \"status\": \"error\",\n  \"error\": \"invalid version number: x\"\n}\n",
       .status = 1},
      {.name = "not found",
       .path = {"version", "get"},
       .args = {"s", "9"},
       .calls = {{"GetScriptVersion", Reply::error(grpc::StatusCode::NOT_FOUND, "no version 9"),
                  R"({"name":"s","version":9})"}},
       .out = "Error: no version 9\n\n",
       .status = 5},
  });
}

// run_bare runs without a usable client. "v3" would fail to parse, yet the output is the client
// error, which shows that parsing comes second.
TEST(VersionGet, ClientBeforeTheNumber) {
  // Without a usable client the client's error is the one reported, even
  // for a number that would not parse.
  test::MervaneBench b;
  test::TreeRun r = b.run_bare({"version", "get", "s", "v3", "--api-endpoint", "gw.example:443"});
  // The client error is printed like other errors, followed by a blank line.
  EXPECT_EQ(r.out, "Error: token is required (set via 'ruridez-evu login', --token, or TAVRI_TOKEN)\n\n");
  EXPECT_EQ(r.exit_status, 1);
}

TEST(VersionRollback, Run) {
  // Without --to the request holds only the name, and the message gives the version from the reply
  // (4). With -o json the data is the message text alone. INVALID_ARGUMENT exits with 3.
  test::expect_runs<test::MervaneBench>({
      {.name = "the version the service made active",
       .path = {"version", "rollback"},
       .args = {"s"},
       .calls = {{"RollbackScript", Reply::json(R"({"activeVersion": 4})"), R"({"name":"s"})"}},
       .out = "✓ Script \"s\" rolled back to version 4\n\n"},
      {.name = "--to",
       .path = {"version", "rollback"},
       .args = {"s", "--to", "2"},
       .calls = {{"RollbackScript", Reply::json(R"({"activeVersion": 2})"),
                  R"({"name":"s","targetVersion":2})"}},
       .out = "✓ Script \"s\" rolled back to version 2\n\n"},
      {.name = "json",
       .path = {"version", "rollback"},
       .args = {"s", "--to", "2", "-o", "json"},
       .calls = {{"RollbackScript", Reply::json(R"({"activeVersion": 2})"),
                  R"({"name":"s","targetVersion":2})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": \"Script \\\"s\\\" rolled back to version 2\"\n}\n"},
      {.name = "invalid argument",
       .path = {"version", "rollback"},
       .args = {"s", "--to", "7"},
       .calls = {{"RollbackScript", Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "no version 7"),
                  R"({"name":"s","targetVersion":7})"}},
       .out = "Error: no version 7\n\n",
       .status = 3},
  });
}

// Runs rollback with no --to and checks the single request byte for byte, so the default 0 must
// not add a target-version field to it.
TEST(VersionRollback, PreviousVersionIsNotOnTheWire) {
  test::MervaneBench b;
  // The fake answers RollbackScript with active version 4, whatever is asked.
  b.server.on("RollbackScript", Reply::json(R"({"activeVersion": 4})"));
  test::TreeRun r = b.run({"version", "rollback"}, {"s"});
  // The output is attached to a failure so it shows why the run failed.
  EXPECT_EQ(r.exit_status, 0) << r.out;
  const auto calls = b.server.calls("RollbackScript");
  // Exactly one call was made; its first request message is the one checked.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(test::Hex(calls[0].requests.at(0)), "0A 01 73");
}

}  // namespace
}  // namespace rz::mervane
