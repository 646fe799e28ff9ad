// "mervane script create|get|list|delete" in-process against the fake
// workflow service: the request as sent, what is printed in each format, and
// the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// The message is pasted in without escaping, so this only matches messages with no quotes,
// backslashes or control characters.
std::string error_envelope(const std::string& message) {
  return "{\n  \"status\": \"error\",\n  \"error\": \"" + message + "\"\n}\n";
}

TEST(ScriptCreate, Run) {
  // The millisecond time is a JSON string, as the proto JSON mapping writes 64-bit integers. Every
  // case expects it formatted to the same wall-clock text.
  const Reply created = Reply::json(R"({"name": "billing", "createdAtMs": "1700000000000"})");
  // Each case lists the command path and arguments, then each expected call with the fake's reply
  // and the request as it must arrive, in JSON. Last come the exact standard output and, where
  // given, the exit status.
  test::expect_runs<test::MervaneBench>({
      {.name = "tags trimmed at every comma, with the description",
       .path = {"script", "create"},
       .args = {"billing", "--tags", "a, b ,c", "--description", "d"},
       .calls = {{"CreateScript", created, R"({"name":"billing","description":"d","tags":["a","b","c"]})"}},
       .out = "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n"},
      {.name = "empty pieces stay",
       .path = {"script", "create"},
       .args = {"billing", "--tags", "a,,\tb"},
       .calls = {{"CreateScript", created, R"({"name":"billing","tags":["a","","b"]})"}},
       .out = "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n"},
      {.name = "a lone comma is two empty tags",
       .path = {"script", "create"},
       .args = {"billing", "--tags", ","},
       .calls = {{"CreateScript", created, R"({"name":"billing","tags":["",""]})"}},
       .out = "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n"},
      {.name = "no --tags and an empty one send none",
       .path = {"script", "create"},
       .args = {"billing", "--tags", ""},
       .calls = {{"CreateScript", created, R"({"name":"billing"})"}},
       .out = "✓ Script \"billing\" created at 2023-11-14 22:13:20\n\n"},
      {.name = "the reply's name, quoted, and no time",
       .path = {"script", "create"},
       .args = {"x"},
       .calls = {{"CreateScript", Reply::json(R"({"name": "a\"b\\c\u0007"})"), R"({"name":"x"})"}},
       .out = "✓ Script \"a\\\"b\\\\c\\a\" created at -\n\n"},
      {.name = "json",
       .path = {"script", "create"},
       .args = {"billing", "-o", "json"},
       .calls = {{"CreateScript", created, R"({"name":"billing"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": \"Script \\\"billing\\\" created at 2023-11-14 "
              "22:13:20\"\n}\n"},
      {.name = "already exists",
       .path = {"script", "create"},
       .args = {"billing"},
       .calls = {{"CreateScript", Reply::error(grpc::StatusCode::ALREADY_EXISTS, "script billing exists"),
                  R"({"name":"billing"})"}},
       .out = "Error: script billing exists\n\n",
       .status = 6},
  });
}

TEST(ScriptGet, Run) {
  // This reply has no description, tags, draft status or creation time. It exercises JSON
  // omission, "-" for a zero time, and unknown for status 0.
  const Reply bare = Reply::json(R"({"name": "x", "activeVersion": 2, "latestVersion": 3,
                                     "updatedAtMs": "1700000000000"})");
  const Reply full = Reply::json(R"({"name": "x", "description": "<d>", "tags": ["t1", "t2"],
                                     "draftStatus": "SCRIPT_VERSION_STATUS_COMPILED", "createdAtMs": "1700000000000",
                                     "status": "SCRIPT_STATUS_ACTIVE", "labels": [{"key": "k", "values": ["v"]}]})");
  // The envelope shared by -o json and by no -o at all. The "wide" case below expects JSON as
  // well.
  const std::string bare_json =
      "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"name\": \"x\",\n    \"active_version\": 2,\n"
      "    \"latest_version\": 3,\n    \"draft_status\": \"unknown\",\n    \"created_at\": \"-\",\n"
      "    \"updated_at\": \"2023-11-14 22:13:20\"\n  }\n}\n";
  // The error cases show the exit status following the gRPC code number: NOT_FOUND gives 5,
  // PERMISSION_DENIED 7, INVALID_ARGUMENT 3 and UNAUTHENTICATED 16. INTERNAL is the exception and
  // ends with 1.
  test::expect_runs<test::MervaneBench>({
      {.name = "no description and no tags: no such keys; status 0 unknown",
       .path = {"script", "get"},
       .args = {"x", "-o", "json"},
       .calls = {{"GetScript", bare, R"({"name":"x"})"}},
       .out = bare_json},
      {.name = "table prints the same envelope",
       .path = {"script", "get"},
       .args = {"x"},
       .calls = {{"GetScript", bare, R"({"name":"x"})"}},
       .out = bare_json},
      {.name = "description and tags in place; a known draft status",
       .path = {"script", "get"},
       .args = {"x", "-o", "wide"},
       .calls = {{"GetScript", full, R"({"name":"x"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"name\": \"x\",\n    \"description\": "
              "\"\\u003cd\\u003e\",\n"
              "    \"tags\": [\n      \"t1\",\n      \"t2\"\n    ],\n    \"active_version\": 0,\n"
              "    \"latest_version\": 0,\n    \"draft_status\": \"compiled\",\n"
              "    \"created_at\": \"2023-11-14 22:13:20\",\n    \"updated_at\": \"-\"\n  }\n}\n"},
      {.name = "a draft status the tree does not know",
       .path = {"script", "get"},
       .args = {"x", "-o", "json"},
       .calls = {{"GetScript", Reply::json(R"({"name": "x", "draftStatus": 9})"), R"({"name":"x"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"name\": \"x\",\n    \"active_version\": 0,\n"
              "    \"latest_version\": 0,\n    \"draft_status\": \"unknown\",\n    \"created_at\": \"-\",\n"
              "    \"updated_at\": \"-\"\n  }\n}\n"},
      {.name = "yaml writes all eight fields under their lower-cased names",
       .path = {"script", "get"},
       .args = {"x", "-o", "yaml"},
       .calls = {{"GetScript", bare, R"({"name":"x"})"}},
       .out = "status: ok\ndata:\n  name: x\n  description: \"\"\n  tags: []\n  activeversion: 2\n"
              "  latestversion: 3\n  draftstatus: unknown\n  createdat: \"-\"\n  updatedat: \"2023-11-14 "
              "22:13:20\"\n"},
      {.name = "not found",
       .path = {"script", "get"},
       .args = {"x"},
       .calls = {{"GetScript", Reply::error(grpc::StatusCode::NOT_FOUND, "script x not found"),
                  R"({"name":"x"})"}},
       .out = "Error: script x not found\n\n",
       .status = 5},
      {.name = "not found, json: the error envelope",
       .path = {"script", "get"},
       .args = {"x", "-o", "json"},
       .calls = {{"GetScript", Reply::error(grpc::StatusCode::NOT_FOUND, "script x not found"),
                  R"({"name":"x"})"}},
       .out = error_envelope("script x not found"),
       .status = 5},
      {.name = "permission denied",
       .path = {"script", "get"},
       .args = {"x"},
       .calls = {{"GetScript", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"), R"({"name":"x"})"}},
       .out = "Error: no\n\n",
       .status = 7},
      {.name = "invalid argument",
       .path = {"script", "get"},
       .args = {"x"},
       .calls = {{"GetScript", Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "bad name"),
                  R"({"name":"x"})"}},
       .out = "Error: bad name\n\n",
       .status = 3},
      {.name = "unauthenticated",
       .path = {"script", "get"},
       .args = {"x"},
       .calls = {{"GetScript", Reply::error(grpc::StatusCode::UNAUTHENTICATED, "who?"), R"({"name":"x"})"}},
       .out = "Error: who?\n\n",
       .status = 16},
      {.name = "internal ends with 1",
       .path = {"script", "get"},
       .args = {"x"},
       .calls = {{"GetScript", Reply::error(grpc::StatusCode::INTERNAL, "boom"), R"({"name":"x"})"}},
       .out = "Error: boom\n\n",
       .status = 1},
  });
}

TEST(ScriptList, Run) {
  // Reply order is kept, zeta before alpha, so nothing is sorted. The second script lacks an
  // active version and a creation time, so it shows v0 and "-". The next-page token is never
  // followed.
  const Reply two = Reply::json(R"({"scripts": [
      {"name": "zeta", "activeVersion": 4, "draftStatus": "SCRIPT_VERSION_STATUS_ACTIVE", "createdAtMs": "1700000000000"},
      {"name": "alpha", "draftStatus": 6}], "nextPageToken": "p2"})");
  // A reply with no scripts but a next-page token still prints the empty line, because only this
  // first page is looked at.
  const Reply none = Reply::json(R"({"nextPageToken": "p2"})");
  // In the table, the first column is as wide as its widest cell plus two: "alpha" is 5, so the
  // NAME column is 7. In JSON each row is a map keyed by the lower-cased header, with keys in
  // alphabetical order and every value a string.
  test::expect_runs<test::MervaneBench>({
      {.name = "a table in reply order; no active version is v0",
       .path = {"script", "list"},
       .calls = {{"ListScripts", two, R"({})"}},
       .out = "NAME   VERSION  DRAFT STATUS  CREATED             \n"
              "zeta   v4       active        2023-11-14 22:13:20  \n"
              "alpha  v0       failed        -                    \n"},
      {.name = "control characters of names show as escapes",
       .path = {"script", "list"},
       .calls = {{"ListScripts", Reply::json(R"({"scripts": [{"name": "z\u001b]0;PWNED\u0007\u001b[2J"}]})"),
                  R"({})"}},
       .out = "NAME                    VERSION  DRAFT STATUS  CREATED \n"
              "z\\x1b]0;PWNED\\a\\x1b[2J  v0       unknown       -        \n"},
      {.name = "json: maps keyed by the lower-cased headers",
       .path = {"script", "list"},
       .args = {"-o", "json"},
       .calls = {{"ListScripts", two, R"({})"}},
       .out =
           "{\n  \"status\": \"ok\",\n  \"data\": [\n    {\n      \"created\": \"2023-11-14 22:13:20\",\n"
           "      \"draft status\": \"active\",\n      \"name\": \"zeta\",\n      \"version\": \"v4\"\n    "
           "},\n"
           "    {\n      \"created\": \"-\",\n      \"draft status\": \"failed\",\n      \"name\": "
           "\"alpha\",\n"
           "      \"version\": \"v0\"\n    }\n  ]\n}\n"},
      {.name = "tags and page size sent; only the first page",
       .path = {"script", "list"},
       .args = {"--tags", "x, y", "--page-size", "5"},
       .calls = {{"ListScripts", none, R"({"pageSize":5,"tags":["x","y"]})"}},
       .out = "No scripts found.\n"},
      {.name = "none: a plain line, also in json",
       .path = {"script", "list"},
       .args = {"-o", "json"},
       .calls = {{"ListScripts", none, R"({})"}},
       .out = "No scripts found.\n"},
      {.name = "none: a plain line, also in yaml",
       .path = {"script", "list"},
       .args = {"-o", "yaml"},
       .calls = {{"ListScripts", none, R"({})"}},
       .out = "No scripts found.\n"},
      {.name = "unavailable",
       .path = {"script", "list"},
       .calls = {{"ListScripts", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"), R"({})"}},
       .out = "Error: down\n\n",
       .status = 14},
  });
}

TEST(ScriptDelete, Run) {
  // The request carries the argument raw. The printed name escapes the quotes, as in create.
  test::expect_runs<test::MervaneBench>({
      {.name = "deleted: the argument, quoted",
       .path = {"script", "delete"},
       .args = {"old \"one\""},
       .calls = {{"DeleteScript", Reply::json("{}"), R"({"name":"old \"one\""})"}},
       .out = "✓ Script \"old \\\"one\\\"\" deleted\n\n"},
      {.name = "yaml",
       .path = {"script", "delete"},
       .args = {"x", "-o", "yaml"},
       .calls = {{"DeleteScript", Reply::json("{}"), R"({"name":"x"})"}},
       .out = "status: ok\ndata: Script \"x\" deleted\n"},
      {.name = "not found, json",
       .path = {"script", "delete"},
       .args = {"x", "-o", "json"},
       .calls = {{"DeleteScript", Reply::error(grpc::StatusCode::NOT_FOUND, "gone"), R"({"name":"x"})"}},
       .out = error_envelope("gone"),
       .status = 5},
  });
}

// Failures the command library raises before the command runs: its error
// line and the usage on standard error, nothing on standard output, no call.
TEST(Script, LibraryFailures) {
  // One rejected invocation, and the prefix its standard error must start with.
  struct Usage {
    std::vector<std::string> args;
    std::string error;
  };
  // The page-size case is one past the largest int32, so the int32 flag refuses it.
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
    // Runs the tree without the case harness, so output and the fake server's call log are checked
    // directly.
    test::TreeRun r = b.run_bare(c.args);
    EXPECT_EQ(r.out, "");
    // rfind at position 0 tests only for a prefix. That is why the page-size message can leave out
    // its newline and whatever follows.
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_status, 1);
    // The server saw no call at all, proving each failure stops before any request is sent.
    EXPECT_TRUE(b.server.calls().empty());
  }
}

}  // namespace
}  // namespace rz::mervane
