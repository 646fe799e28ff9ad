// "mervane version list|get|rollback" in-process against the fake workflow
// service: the request as sent, what is printed in each format, and the
// exit status.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/mervane_bench.h"
#include "tests/support/wire_bytes.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

struct Case {
  const char* name;
  std::optional<Reply> reply;  // none: the command must not call
  std::vector<std::string> args;
  std::string request;  // canonical JSON
  std::string out;
  int status;
};

void run_cases(const std::string& leaf, const std::string& method, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    if (c.reply) b.server.on(method, *c.reply);
    test::TreeRun r = b.run({"version", leaf}, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    const auto calls = b.server.calls(method);
    if (!c.reply) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(), c.request);
  }
}

TEST(VersionList, Run) {
  const Reply two = Reply::json(R"({"versions": [
      {"version": 2, "status": "SCRIPT_VERSION_STATUS_ACTIVE", "toolsRequired": ["http", "llm"],
       "createdAtMs": "1700000000000", "publishedAtMs": "1700000060000"},
      {"version": 1, "status": "SCRIPT_VERSION_STATUS_SUPERSEDED", "createdAtMs": "1699990000000"}]})");
  run_cases(
      "list", "ListScriptVersions",
      {
          {"a table in reply order, tools joined",
           two,
           {"s"},
           R"({"name":"s"})",
           "VERSION  STATUS      TOOLS      CREATED              PUBLISHED           \n"
           "v2       active      http, llm  2023-11-14 22:13:20  2023-11-14 22:14:20  \n"
           "v1       superseded             2023-11-14 19:26:40  -                    \n",
           0},
          {"yaml: maps keyed by the lower-cased headers",
           two,
           {"s", "-o", "yaml"},
           R"({"name":"s"})",
           "status: ok\ndata:\n  - created: \"2023-11-14 22:13:20\"\n    published: \"2023-11-14 22:14:20\"\n"
           "    status: active\n    tools: http, llm\n    version: v2\n"
           "  - created: \"2023-11-14 19:26:40\"\n    published: \"-\"\n    status: superseded\n"
           "    tools: \"\"\n    version: v1\n",
           0},
          {"none: a plain line in every format",
           Reply::json("{}"),
           {"s", "-o", "json"},
           R"({"name":"s"})",
           "No versions found.\n",
           0},
          {"not found",
           Reply::error(grpc::StatusCode::NOT_FOUND, "no script s"),
           {"s"},
           R"({"name":"s"})",
           "Error: no script s\n\n",
           5},
      });
}

TEST(VersionGet, Run) {
  const Reply v3 = Reply::json(R"({"version": 3, "status": "SCRIPT_VERSION_STATUS_COMPILING",
                                   "createdAtMs": "1700000000000"})");
  const std::string v3_json =
      "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"created_at\": \"2023-11-14 22:13:20\",\n"
      "    \"published_at\": \"-\",\n    \"status\": \"compiling\",\n    \"tools_required\": null,\n"
      "    \"version\": 3\n  }\n}\n";
  const std::string bad = "Error: invalid version number: ";
  run_cases(
      "get", "GetScriptVersion",
      {
          {"sorted keys; no tools is null", v3, {"s", "3"}, R"({"name":"s","version":3})", v3_json, 0},
          {"what follows the digits is ignored",
           v3,
           {"s", "3abc"},
           R"({"name":"s","version":3})",
           v3_json,
           0},
          {"leading blanks and a sign", v3, {"s", " \t-2"}, R"({"name":"s","version":-2})", v3_json, 0},
          {"the smallest 32-bit number",
           v3,
           {"s", " -2147483648"},
           R"({"name":"s","version":-2147483648})",
           v3_json,
           0},
          {"yaml: no tools is an empty sequence",
           v3,
           {"s", "+3", "-o", "yaml"},
           R"({"name":"s","version":3})",
           "status: ok\ndata:\n  created_at: \"2023-11-14 22:13:20\"\n  published_at: \"-\"\n"
           "  status: compiling\n  tools_required: []\n  version: 3\n",
           0},
          {"tools listed",
           Reply::json(
               R"({"version": 1, "status": 4, "toolsRequired": ["http"], "publishedAtMs": "1700000000000"})"),
           {"s", "1", "-o", "json"},
           R"({"name":"s","version":1})",
           "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"created_at\": \"-\",\n"
           "    \"published_at\": \"2023-11-14 22:13:20\",\n    \"status\": \"active\",\n"
           "    \"tools_required\": [\n      \"http\"\n    ],\n    \"version\": 1\n  }\n}\n",
           0},
          {"a letter first", std::nullopt, {"s", "v3"}, "", bad + "v3\n\n", 1},
          {"beyond 32 bits", std::nullopt, {"s", "2147483648"}, "", bad + "2147483648\n\n", 1},
          {"far beyond 64 bits",
           std::nullopt,
           {"s", "99999999999999999999999"},
           "",
           bad + "99999999999999999999999\n\n",
           1},
          {"a sign alone", std::nullopt, {"s", "-"}, "", bad + "-\n\n", 1},
          {"empty", std::nullopt, {"s", ""}, "", bad + "\n\n", 1},
          {"json: the error envelope",
           std::nullopt,
           {"s", "x", "-o", "json"},
           "",
           "{\n  \"status\": \"error\",\n  \"error\": \"invalid version number: x\"\n}\n",
           1},
          {"not found",
           Reply::error(grpc::StatusCode::NOT_FOUND, "no version 9"),
           {"s", "9"},
           R"({"name":"s","version":9})",
           "Error: no version 9\n\n",
           5},
      });
}

TEST(VersionGet, ClientBeforeTheNumber) {
  // Without a usable client the client's error is the one reported, even
  // for a number that would not parse.
  test::MervaneBench b;
  test::TreeRun r = b.run_bare({"version", "get", "s", "v3", "--api-endpoint", "gw.example:443"});
  EXPECT_EQ(r.out, "Error: token is required (set via 'ruridez-evu login', --token, or TAVRI_TOKEN)\n\n");
  EXPECT_EQ(r.exit_status, 1);
}

TEST(VersionRollback, Run) {
  run_cases("rollback", "RollbackScript",
            {
                {"the version the service made active",
                 Reply::json(R"({"activeVersion": 4})"),
                 {"s"},
                 R"({"name":"s"})",
                 "✓ Script \"s\" rolled back to version 4\n\n",
                 0},
                {"--to",
                 Reply::json(R"({"activeVersion": 2})"),
                 {"s", "--to", "2"},
                 R"({"name":"s","targetVersion":2})",
                 "✓ Script \"s\" rolled back to version 2\n\n",
                 0},
                {"json",
                 Reply::json(R"({"activeVersion": 2})"),
                 {"s", "--to", "2", "-o", "json"},
                 R"({"name":"s","targetVersion":2})",
                 "{\n  \"status\": \"ok\",\n  \"data\": \"Script \\\"s\\\" rolled back to version 2\"\n}\n",
                 0},
                {"invalid argument",
                 Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "no version 7"),
                 {"s", "--to", "7"},
                 R"({"name":"s","targetVersion":7})",
                 "Error: no version 7\n\n",
                 3},
            });
}

TEST(VersionRollback, PreviousVersionIsNotOnTheWire) {
  test::MervaneBench b;
  b.server.on("RollbackScript", Reply::json(R"({"activeVersion": 4})"));
  test::TreeRun r = b.run({"version", "rollback"}, {"s"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  const auto calls = b.server.calls("RollbackScript");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(test::Hex(calls[0].requests.at(0)), "0A 01 73");
}

}  // namespace
}  // namespace rz::mervane
