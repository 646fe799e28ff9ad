// The version commands run in process against the fake gateway.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/furnel_bench.h"
#include "tests/support/grpc_runs.h"

namespace rz::furnel {
namespace {

using fakes::Reply;

// Every call carries the token.
void run_version_cases(const std::vector<test::GrpcRun>& cases) {
  // The headers option makes each case also require this authorization value on the gateway calls
  // it makes, so a case that loses the token fails even when its output matches.
  test::expect_runs<test::FurnelBench>(cases, {.headers = {{"authorization", "Bearer t"}}});
}

// A reply with only id, name and active version; kAppPrinted is how the commands print it, every
// absent field at its default: runtime and deployment state unknown, tier default, storage
// unspecified, version 0 and created_at "-".
const char* const kApp = R"({"app": {"id": "a1", "name": "fn", "activeVersion": 2}})";
const char* const kAppPrinted =
    "{\n  \"id\": \"a1\",\n  \"name\": \"fn\",\n  \"runtime\": \"unknown\",\n"
    "  \"deployment_state\": \"unknown\",\n  \"resource_tier\": \"default\",\n"
    "  \"storage_mode\": \"unspecified\",\n  \"version\": 0,\n  \"active_version\": 2,\n"
    "  \"created_at\": \"-\"\n}\n";

// Version arguments must be plain ASCII digits that fit in 32 bits. Each rejected form fails with
// status 1 and no gateway call, since the cases queue no replies, and the message repeats the
// argument exactly as typed, the empty one included.
TEST(VersionNumber, OnlyPlainDecimalDigitsWithinThirtyTwoBits) {
  std::vector<test::GrpcRun> cases;
  // Rejected forms: a prefix, a sign, a decimal point, the empty string, 4294967296 (one past 2^32
  // - 1), a leading space, an exponent, a hex prefix and a full-width digit.
  for (const char* bad : {"v3", "+3", "3.0", "", "4294967296", " 3", "1e3", "0x3", "３"}) {
    cases.push_back({.name = "bad",
                     .path = {"version", "get"},
                     .args = {"fn", bad},
                     .err = "Error: invalid version number: " + std::string(bad) + "\n",
                     .status = 1});
  }
  cases.push_back({.name = "rollback checks it too",
                   .path = {"version", "rollback"},
                   .args = {"fn", "v1"},
                   .err = "Error: invalid version number: v1\n",
                   .status = 1});
  // The missing file would give a read error; getting the version error instead shows that the
  // version is parsed before the payload file is opened.
  cases.push_back({.name = "test checks it before reading the payload file",
                   .path = {"version", "test"},
                   .args = {"fn", "x", "-f", "missing.json"},
                   .err = "Error: invalid version number: x\n",
                   .status = 1});
  // "03" goes out as version 3, and "acme:fn" splits into organization and app name in the
  // request.
  cases.push_back({.name = "leading zeros",
                   .path = {"version", "get"},
                   .args = {"acme:fn", "03"},
                   .calls = {{"GetAppVersion", Reply::json(kApp),
                              R"({"organizationName":"acme","appName":"fn","version":3})"}},
                   .out = kAppPrinted});
  // 4294967295 is 2^32 - 1, the largest value accepted, and is sent unchanged.
  cases.push_back(
      {.name = "largest",
       .path = {"version", "get"},
       .args = {"fn", "4294967295"},
       .calls = {{"GetAppVersion", Reply::json(kApp), R"({"appName":"fn","version":4294967295})"}},
       .out = kAppPrinted});
  run_version_cases(cases);
}

// A reply without an app is an error even though the call succeeded. Rollback to version 0 sends
// no targetVersion key, the zero value being left out of the request JSON. With -o json a gateway
// error prints as a JSON error object on the error stream; here the exit status is 5, the number
// of NOT_FOUND.
TEST(VersionGetAndRollback, Run) {
  run_version_cases({
      {.name = "rollback",
       .path = {"version", "rollback"},
       .args = {"o:fn", "2"},
       .calls = {{"RollbackApp", Reply::json(kApp),
                  R"({"organizationName":"o","appName":"fn","targetVersion":2})"}},
       .out = kAppPrinted},
      {.name = "get without app",
       .path = {"version", "get"},
       .args = {"fn", "9"},
       .calls = {{"GetAppVersion", Reply::json("{}"), R"({"appName":"fn","version":9})"}},
       .err = "Error: version not found\n",
       .status = 1},
      {.name = "rollback without app",
       .path = {"version", "rollback"},
       .args = {"fn", "0"},
       .calls = {{"RollbackApp", Reply::json("{}"), R"({"appName":"fn"})"}},
       .err = "Error: rollback failed\n",
       .status = 1},
      {.name = "not found",
       .path = {"version", "get"},
       .args = {"fn", "9", "-o", "json"},
       .calls = {{"GetAppVersion", Reply::error(grpc::StatusCode::NOT_FOUND, "gone"),
                  R"({"appName":"fn","version":9})"}},
       .err = "{\n  \"status\": \"error\",\n  \"error\": \"gone\"\n}\n",
       .status = 5},
  });
}

// Two versions in shapes the gateway may send: the status as an enum name or as a number, the
// creation time as a string of milliseconds. The first code hash is 13 characters, one over the 12
// the table shows; the second is exactly 12.
const char* const kVersions = R"({"versions": [
    {"version": 3, "status": "VERSION_STATUS_ACTIVE", "codeHash": "0123456789abc",
     "codeUri": "s3://bucket/apps/acme/fn/v3/code.tar.gz", "createdAtMs": "1700000000000", "imageRef": "r:3"},
    {"version": 2, "status": 5, "codeHash": "0123456789ab", "error": "boom"}]})";

// The table pads each column to its widest cell and ends every cell with a tab; a code hash over
// 12 characters becomes its first 12 plus "...", and a missing time shows "-". The wide form adds
// the code URI, cut to 30 characters plus "...", and the error; its format name matches in any
// case, and "ls" is the same command. JSON keeps full values with snake_case keys and a Z-suffixed
// time, and drops the empty image_ref. An empty list prints a notice, or an empty array in JSON.
TEST(VersionList, Run) {
  run_version_cases({
      {.name = "table",
       .path = {"version", "list"},
       .args = {"fn"},
       .calls = {{"ListAppVersions", Reply::json(kVersions), R"({"appName":"fn"})"}},
       .out = "VERSION\tSTATUS\tCODE HASH      \tCREATED            \t\n"
              "v3     \tactive\t0123456789ab...\t2023-11-14T22:13:20\t\n"
              "v2     \tfailed\t0123456789ab   \t-                  \t\n"},
      {.name = "wide",
       .path = {"version", "ls"},
       .args = {"fn", "-o", "WIDE"},
       .calls = {{"ListAppVersions", Reply::json(kVersions), R"({"appName":"fn"})"}},
       .out =
           "VERSION\tSTATUS\tCODE HASH      \tCREATED            \tCODE URI                         "
           "\tERROR\t\n"
           "v3     \tactive\t0123456789ab...\t2023-11-14T22:13:20\ts3://bucket/apps/acme/fn/v3/co...\t     "
           "\t\n"
           "v2     \tfailed\t0123456789ab   \t-                  \t                                 \tboom "
           "\t\n"},
      {.name = "json keeps whole values",
       .path = {"version", "list"},
       .args = {"fn", "-o", "json"},
       .calls = {{"ListAppVersions", Reply::json(kVersions), R"({"appName":"fn"})"}},
       .out =
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"versions\": [\n      {\n        \"version\": "
           "3,\n"
           "        \"code_uri\": \"s3://bucket/apps/acme/fn/v3/code.tar.gz\",\n        \"image_ref\": "
           "\"r:3\",\n"
           "        \"code_hash\": \"0123456789abc\",\n        \"status\": \"active\",\n"
           "        \"created_at\": \"2023-11-14T22:13:20Z\"\n      },\n      {\n        \"version\": 2,\n"
           "        \"code_uri\": \"\",\n        \"code_hash\": \"0123456789ab\",\n        \"status\": "
           "\"failed\",\n"
           "        \"error\": \"boom\",\n        \"created_at\": \"-\"\n      }\n    ]\n  }\n}\n"},
      {.name = "yaml",
       .path = {"version", "list"},
       .args = {"fn", "-o", "yaml"},
       .calls = {{"ListAppVersions", Reply::json(R"({"versions": [{"version": 1}]})"),
                  R"({"appName":"fn"})"}},
       .out = "versions:\n  - version: 1\n    codeuri: \"\"\n    imageref: \"\"\n    codehash: \"\"\n    "
              "status: "
              "unknown\n"
              "    error: \"\"\n    createdat: \"-\"\n"},
      {.name = "none",
       .path = {"version", "list"},
       .args = {"fn"},
       .calls = {{"ListAppVersions", Reply::json("{}"), R"({"appName":"fn"})"}},
       .out = "No versions found.\n"},
      {.name = "none in json",
       .path = {"version", "list"},
       .args = {"fn", "-o", "json"},
       .calls = {{"ListAppVersions", Reply::json("{}"), R"({"appName":"fn"})"}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"versions\": []\n  }\n}\n"},
  });
}

// File contents arrive base64-encoded and sizes as strings, as int64 fields do in protobuf JSON;
// the third file has neither content nor size.
const char* const kCode = R"({"version": 3, "codeHash": "h", "codeFormat": 1, "files": [
    {"path": "main.py", "content": "cHJpbnQoMSk=", "sizeBytes": "8"},
    {"path": "bin/x", "content": "AAE=", "isBinary": true, "sizeBytes": "1536"},
    {"path": "empty.txt"}]})";

// Text files print under a "--- path ---" header with their decoded content; a binary file prints
// only its header with the size in units of 1024, so 1536 bytes shows as 1.5 K. JSON omits the
// content of binary files and gives sizes as numbers; YAML names the fields size and isbinary.
// With no files nothing is printed and the command still succeeds.
TEST(VersionCode, Run) {
  run_version_cases({
      {.name = "text and binary files",
       .path = {"version", "code"},
       .args = {"fn"},
       .calls = {{"GetAppCode", Reply::json(kCode), R"({"appName":"fn"})"}},
       .out = "--- main.py ---\nprint(1)\n--- bin/x (binary, 1.5 K) ---\n--- empty.txt ---\n\n"},
      {.name = "json drops binary content",
       .path = {"version", "code"},
       .args = {"acme:fn", "--version", "3", "-o", "json"},
       .calls = {{"GetAppCode", Reply::json(kCode),
                  R"({"organizationName":"acme","appName":"fn","version":3})"}},
       .out =
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"code_hash\": \"h\",\n    \"files\": [\n      "
           "{\n"
           "        \"path\": \"main.py\",\n        \"size_bytes\": 8,\n        \"is_binary\": false,\n"
           "        \"content\": \"print(1)\"\n      },\n      {\n        \"path\": \"bin/x\",\n"
           "        \"size_bytes\": 1536,\n        \"is_binary\": true\n      },\n      {\n"
           "        \"path\": \"empty.txt\",\n        \"size_bytes\": 0,\n        \"is_binary\": false\n     "
           " }\n"
           "    ],\n    \"version\": 3\n  }\n}\n"},
      {.name = "yaml keys",
       .path = {"version", "code"},
       .args = {"fn", "-o", "yaml"},
       .calls = {{"GetAppCode",
                  Reply::json(R"({"files": [{"path": "a", "content": "eA==", "sizeBytes": "1"}]})"),
                  R"({"appName":"fn"})"}},
       .out =
           "code_hash: \"\"\nfiles:\n  - path: a\n    size: 1\n    isbinary: false\n    content: x\nversion: "
           "0\n"},
      {.name = "no files",
       .path = {"version", "code"},
       .args = {"fn"},
       .calls = {{"GetAppCode", Reply::json("{}"), R"({"appName":"fn"})"}}},
  });
}

// The payload travels base64-encoded in the request and is not checked as JSON. When both -p and
// --payload-file are given the file's bytes are sent, trailing newline included. A failed
// precondition prints the server's message with status 1.
TEST(VersionTest, Run) {
  test::TempDir dir;
  // write returns the file's full path, which the cases pass to --payload-file.
  const std::string payload = dir.write("payload.json", "{\"from\": \"file\"}\n");
  const std::string started = R"({"executionId": "e1", "appId": "a1", "version": 4})";
  const std::string printed = "{\n  \"app_id\": \"a1\",\n  \"execution_id\": \"e1\",\n  \"version\": 4\n}\n";
  run_version_cases({
      {.name = "default payload",
       .path = {"version", "test"},
       .args = {"fn", "4"},
       .calls = {{"TestAppVersion", Reply::json(started),
                  R"({"appName":"fn","version":4,"payload":"e30="})"}},
       .out = printed},
      {.name = "payload sent unchecked",
       .path = {"version", "test"},
       .args = {"fn", "4", "-p", "not json"},
       .calls = {{"TestAppVersion", Reply::json(started),
                  R"({"appName":"fn","version":4,"payload":"bm90IGpzb24="})"}},
       .out = printed},
      {.name = "the file wins",
       .path = {"version", "test"},
       .args = {"fn", "4", "-p", "{}", "--payload-file", payload},
       .calls = {{"TestAppVersion", Reply::json(started),
                  R"({"appName":"fn","version":4,"payload":"eyJmcm9tIjogImZpbGUifQo="})"}},
       .out = printed},
      {.name = "missing file",
       .path = {"version", "test"},
       .args = {"fn", "4", "-f", dir.file("missing.json")},
       .err = "Error: failed to read payload file: open " + dir.file("missing.json") + ": " +
              std::strerror(ENOENT) + "\n",
       .status = 1},
      {.name = "failed precondition",
       .path = {"version", "test"},
       .args = {"fn", "4"},
       .calls = {{"TestAppVersion", Reply::error(grpc::StatusCode::FAILED_PRECONDITION, "not a draft"),
                  R"({"appName":"fn","version":4,"payload":"e30="})"}},
       .err = "Error: not a draft\n",
       .status = 1},
  });
  // A fresh bench runs the command once more so that the deadline of its single TestAppVersion
  // call can be read from the fake server. The five seconds either side of 60 allow for the time
  // the run itself takes.
  test::FurnelBench b;
  b.server.on("TestAppVersion", Reply::json(started));
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(b.run_case({"version", "test", "fn", "4"}).exit_status, 0);
  auto deadline = b.server.calls("TestAppVersion")[0].deadline;
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline - before, std::chrono::seconds(55)) << "a fixed 60 s, not the configured 5 min";
  EXPECT_LT(*deadline - before, std::chrono::seconds(65));
}

}  // namespace
}  // namespace rz::furnel
