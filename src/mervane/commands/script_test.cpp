// "mervane script create|get|list|delete" in-process against the fake
// workflow service: the request as sent, what is printed in each format, and
// the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

struct Case {
  const char* name;
  Reply reply;
  std::vector<std::string> args;
  std::string request;  // canonical JSON
  std::string out;
  int status;
};

// Runs each case as `script <leaf> <args>` and checks the one call `method`.
void run_cases(const std::string& leaf, const std::string& method, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    b.server.on(method, c.reply);
    test::TreeRun r = b.run({"script", leaf}, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    const auto calls = b.server.calls(method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(), c.request);
  }
}

std::string error_envelope(const std::string& message) {
  return "{\n  \"status\": \"error\",\n  \"error\": \"" + message + "\"\n}\n";
}

TEST(ScriptCreate, Run) {
  const Reply created = Reply::json(R"({"name": "billing", "createdAtMs": "1700000000000"})");
  run_cases("create", "CreateScript",
            {
                {"tags trimmed at every comma, with the description",
                 created,
                 {"billing", "--tags", "a, b ,c", "--description", "d"},
                 R"({"name":"billing","description":"d","tags":["a","b","c"]})",
                 "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n",
                 0},
                {"empty pieces stay",
                 created,
                 {"billing", "--tags", "a,,\tb"},
                 R"({"name":"billing","tags":["a","","b"]})",
                 "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n",
                 0},
                {"a lone comma is two empty tags",
                 created,
                 {"billing", "--tags", ","},
                 R"({"name":"billing","tags":["",""]})",
                 "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n",
                 0},
                {"no --tags and an empty one send none",
                 created,
                 {"billing", "--tags", ""},
                 R"({"name":"billing"})",
                 "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n",
                 0},
                {"the reply's name, quoted, and no time",
                 Reply::json(R"({"name": "a\"b\\c\u0007"})"),
                 {"x"},
                 R"({"name":"x"})",
                 "✓ Script \"a\\\"b\\\\c\\a\" created at -\n\n",
                 0},
                {"json",
                 created,
                 {"billing", "-o", "json"},
                 R"({"name":"billing"})",
                 "{\n  \"status\": \"ok\",\n  \"data\": \"Script \\\"billing\\\" created at 2023-11-14 "
                 "22:13:20\"\n}\n",
                 0},
                {"already exists",
                 Reply::error(grpc::StatusCode::ALREADY_EXISTS, "script billing exists"),
                 {"billing"},
                 R"({"name":"billing"})",
                 "Error: script billing exists\n\n",
                 6},
            });
}

TEST(ScriptGet, Run) {
  const Reply bare = Reply::json(R"({"name": "x", "activeVersion": 2, "latestVersion": 3,
                                     "updatedAtMs": "1700000000000"})");
  const Reply full = Reply::json(R"({"name": "x", "description": "<d>", "tags": ["t1", "t2"],
                                     "draftStatus": "SCRIPT_VERSION_STATUS_COMPILED", "createdAtMs": "1700000000000",
                                     "status": "SCRIPT_STATUS_ACTIVE", "labels": [{"key": "k", "values": ["v"]}]})");
  const std::string bare_json =
      "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"name\": \"x\",\n    \"active_version\": 2,\n"
      "    \"latest_version\": 3,\n    \"draft_status\": \"unknown\",\n    \"created_at\": \"-\",\n"
      "    \"updated_at\": \"2023-11-14 22:13:20\"\n  }\n}\n";
  run_cases(
      "get", "GetScript",
      {
          {"no description and no tags: no such keys; status 0 unknown",
           bare,
           {"x", "-o", "json"},
           R"({"name":"x"})",
           bare_json,
           0},
          {"table prints the same envelope", bare, {"x"}, R"({"name":"x"})", bare_json, 0},
          {"description and tags in place; a known draft status",
           full,
           {"x", "-o", "wide"},
           R"({"name":"x"})",
           "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"name\": \"x\",\n    \"description\": "
           "\"\\u003cd\\u003e\",\n"
           "    \"tags\": [\n      \"t1\",\n      \"t2\"\n    ],\n    \"active_version\": 0,\n"
           "    \"latest_version\": 0,\n    \"draft_status\": \"compiled\",\n"
           "    \"created_at\": \"2023-11-14 22:13:20\",\n    \"updated_at\": \"-\"\n  }\n}\n",
           0},
          {"a draft status the tree does not know",
           Reply::json(R"({"name": "x", "draftStatus": 9})"),
           {"x", "-o", "json"},
           R"({"name":"x"})",
           "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"name\": \"x\",\n    \"active_version\": 0,\n"
           "    \"latest_version\": 0,\n    \"draft_status\": \"unknown\",\n    \"created_at\": \"-\",\n"
           "    \"updated_at\": \"-\"\n  }\n}\n",
           0},
          {"yaml writes all eight fields under their lower-cased names",
           bare,
           {"x", "-o", "yaml"},
           R"({"name":"x"})",
           "status: ok\ndata:\n  name: x\n  description: \"\"\n  tags: []\n  activeversion: 2\n"
           "  latestversion: 3\n  draftstatus: unknown\n  createdat: \"-\"\n  updatedat: \"2023-11-14 "
           "22:13:20\"\n",
           0},
          {"not found",
           Reply::error(grpc::StatusCode::NOT_FOUND, "script x not found"),
           {"x"},
           R"({"name":"x"})",
           "Error: script x not found\n\n",
           5},
          {"not found, json: the error envelope",
           Reply::error(grpc::StatusCode::NOT_FOUND, "script x not found"),
           {"x", "-o", "json"},
           R"({"name":"x"})",
           error_envelope("script x not found"),
           5},
          {"permission denied",
           Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"),
           {"x"},
           R"({"name":"x"})",
           "Error: no\n\n",
           7},
          {"invalid argument",
           Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "bad name"),
           {"x"},
           R"({"name":"x"})",
           "Error: bad name\n\n",
           3},
          {"unauthenticated",
           Reply::error(grpc::StatusCode::UNAUTHENTICATED, "who?"),
           {"x"},
           R"({"name":"x"})",
           "Error: who?\n\n",
           16},
          {"internal ends with 1",
           Reply::error(grpc::StatusCode::INTERNAL, "boom"),
           {"x"},
           R"({"name":"x"})",
           "Error: boom\n\n",
           1},
      });
}

TEST(ScriptList, Run) {
  const Reply two = Reply::json(R"({"scripts": [
      {"name": "zeta", "activeVersion": 4, "draftStatus": "SCRIPT_VERSION_STATUS_ACTIVE", "createdAtMs": "1700000000000"},
      {"name": "alpha", "draftStatus": 6}], "nextPageToken": "p2"})");
  const Reply none = Reply::json(R"({"nextPageToken": "p2"})");
  run_cases(
      "list", "ListScripts",
      {
          {"a table in reply order; no active version is v0",
           two,
           {},
           R"({})",
           "NAME   VERSION  DRAFT STATUS  CREATED             \n"
           "zeta   v4       active        2023-11-14 22:13:20  \n"
           "alpha  v0       failed        -                    \n",
           0},
          {"json: maps keyed by the lower-cased headers",
           two,
           {"-o", "json"},
           R"({})",
           "{\n  \"status\": \"ok\",\n  \"data\": [\n    {\n      \"created\": \"2023-11-14 22:13:20\",\n"
           "      \"draft status\": \"active\",\n      \"name\": \"zeta\",\n      \"version\": \"v4\"\n    "
           "},\n"
           "    {\n      \"created\": \"-\",\n      \"draft status\": \"failed\",\n      \"name\": "
           "\"alpha\",\n"
           "      \"version\": \"v0\"\n    }\n  ]\n}\n",
           0},
          {"tags and page size sent; only the first page",
           none,
           {"--tags", "x, y", "--page-size", "5"},
           R"({"pageSize":5,"tags":["x","y"]})",
           "No scripts found.\n",
           0},
          {"none: a plain line, also in json", none, {"-o", "json"}, R"({})", "No scripts found.\n", 0},
          {"none: a plain line, also in yaml", none, {"-o", "yaml"}, R"({})", "No scripts found.\n", 0},
          {"unavailable",
           Reply::error(grpc::StatusCode::UNAVAILABLE, "down"),
           {},
           R"({})",
           "Error: down\n\n",
           14},
      });
}

TEST(ScriptDelete, Run) {
  run_cases("delete", "DeleteScript",
            {
                {"deleted: the argument, quoted",
                 Reply::json("{}"),
                 {"old \"one\""},
                 R"({"name":"old \"one\""})",
                 "✓ Script \"old \\\"one\\\"\" deleted\n\n",
                 0},
                {"yaml",
                 Reply::json("{}"),
                 {"x", "-o", "yaml"},
                 R"({"name":"x"})",
                 "status: ok\ndata: Script \"x\" deleted\n",
                 0},
                {"not found, json",
                 Reply::error(grpc::StatusCode::NOT_FOUND, "gone"),
                 {"x", "-o", "json"},
                 R"({"name":"x"})",
                 error_envelope("gone"),
                 5},
            });
}

// Failures the command library raises before the command runs: its error
// line and the usage on standard error, nothing on standard output, no call.
TEST(Script, LibraryFailures) {
  struct Usage {
    std::vector<std::string> args;
    std::string error;
  };
  const Usage cases[] = {
      {{"script", "get"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"script", "create", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"script", "list", "--page-size", "2147483648"},
       "Error: invalid argument \"2147483648\" for \"--page-size\""},
      {{"script", "delete", "x", "--force"}, "Error: unknown flag: --force\n"},
  };
  for (const Usage& c : cases) {
    SCOPED_TRACE(c.args[1]);
    test::MervaneBench b;
    test::TreeRun r = b.run_bare(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(b.server.calls().empty());
  }
}

}  // namespace
}  // namespace rz::mervane
