// The version commands run in process against the fake gateway.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "furnel/commands/command_bench_test.h"

namespace rz::furnel {
namespace {

using bench::expect_runs;
using bench::RunCase;
using fakes::Reply;

std::string version_method(const std::vector<std::string>& words) {
  const std::string& leaf = words[1];
  if (leaf == "list" || leaf == "ls") return "ListAppVersions";
  if (leaf == "get") return "GetAppVersion";
  if (leaf == "rollback") return "RollbackApp";
  if (leaf == "code") return "GetAppCode";
  return "TestAppVersion";
}

const char* const kApp = R"({"app": {"id": "a1", "name": "fn", "activeVersion": 2}})";
const char* const kAppPrinted =
    "{\n  \"id\": \"a1\",\n  \"name\": \"fn\",\n  \"runtime\": \"unknown\",\n"
    "  \"deployment_state\": \"unknown\",\n  \"resource_tier\": \"default\",\n"
    "  \"storage_mode\": \"unspecified\",\n  \"version\": 0,\n  \"active_version\": 2,\n"
    "  \"created_at\": \"-\"\n}\n";

TEST(VersionNumber, OnlyPlainDecimalDigitsWithinThirtyTwoBits) {
  std::vector<RunCase> cases;
  for (const char* bad : {"v3", "+3", "3.0", "", "4294967296", " 3", "1e3", "0x3", "３"}) {
    cases.push_back({"bad",
                     {"version", "get", "fn", bad},
                     std::nullopt,
                     "",
                     "",
                     "Error: invalid version number: " + std::string(bad) + "\n",
                     1});
  }
  cases.push_back({"rollback checks it too",
                   {"version", "rollback", "fn", "v1"},
                   std::nullopt,
                   "",
                   "",
                   "Error: invalid version number: v1\n",
                   1});
  cases.push_back({"test checks it before reading the payload file",
                   {"version", "test", "fn", "x", "-f", "missing.json"},
                   std::nullopt,
                   "",
                   "",
                   "Error: invalid version number: x\n",
                   1});
  cases.push_back({"leading zeros",
                   {"version", "get", "acme:fn", "03"},
                   Reply::json(kApp),
                   R"({"organizationName":"acme","appName":"fn","version":3})",
                   kAppPrinted,
                   ""});
  cases.push_back({"largest",
                   {"version", "get", "fn", "4294967295"},
                   Reply::json(kApp),
                   R"({"appName":"fn","version":4294967295})",
                   kAppPrinted,
                   ""});
  expect_runs(version_method, cases);
}

TEST(VersionGetAndRollback, Run) {
  expect_runs(version_method, {
                                  {"rollback",
                                   {"version", "rollback", "o:fn", "2"},
                                   Reply::json(kApp),
                                   R"({"organizationName":"o","appName":"fn","targetVersion":2})",
                                   kAppPrinted,
                                   ""},
                                  {"get without app",
                                   {"version", "get", "fn", "9"},
                                   Reply::json("{}"),
                                   R"({"appName":"fn","version":9})",
                                   "",
                                   "Error: version not found\n",
                                   1},
                                  {"rollback without app",
                                   {"version", "rollback", "fn", "0"},
                                   Reply::json("{}"),
                                   R"({"appName":"fn"})",
                                   "",
                                   "Error: rollback failed\n",
                                   1},
                                  {"not found",
                                   {"version", "get", "fn", "9", "-o", "json"},
                                   Reply::error(grpc::StatusCode::NOT_FOUND, "gone"),
                                   R"({"appName":"fn","version":9})",
                                   "",
                                   "{\n  \"status\": \"error\",\n  \"error\": \"gone\"\n}\n",
                                   5},
                              });
}

const char* const kVersions = R"({"versions": [
    {"version": 3, "status": "VERSION_STATUS_ACTIVE", "codeHash": "0123456789abc",
     "codeUri": "s3://bucket/apps/acme/fn/v3/code.tar.gz", "createdAtMs": "1700000000000", "imageRef": "r:3"},
    {"version": 2, "status": 5, "codeHash": "0123456789ab", "error": "boom"}]})";

TEST(VersionList, Run) {
  expect_runs(
      version_method,
      {
          {"table",
           {"version", "list", "fn"},
           Reply::json(kVersions),
           R"({"appName":"fn"})",
           "VERSION\tSTATUS\tCODE HASH      \tCREATED            \t\n"
           "v3     \tactive\t0123456789ab...\t2023-11-14T22:13:20\t\n"
           "v2     \tfailed\t0123456789ab   \t-                  \t\n",
           ""},
          {"wide",
           {"version", "ls", "fn", "-o", "WIDE"},
           Reply::json(kVersions),
           R"({"appName":"fn"})",
           "VERSION\tSTATUS\tCODE HASH      \tCREATED            \tCODE URI                         "
           "\tERROR\t\n"
           "v3     \tactive\t0123456789ab...\t2023-11-14T22:13:20\ts3://bucket/apps/acme/fn/v3/co...\t     "
           "\t\n"
           "v2     \tfailed\t0123456789ab   \t-                  \t                                 \tboom "
           "\t\n",
           ""},
          {"json keeps whole values",
           {"version", "list", "fn", "-o", "json"},
           Reply::json(kVersions),
           R"({"appName":"fn"})",
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"versions\": [\n      {\n        \"version\": "
           "3,\n"
           "        \"code_uri\": \"s3://bucket/apps/acme/fn/v3/code.tar.gz\",\n        \"image_ref\": "
           "\"r:3\",\n"
           "        \"code_hash\": \"0123456789abc\",\n        \"status\": \"active\",\n"
           "        \"created_at\": \"2023-11-14T22:13:20Z\"\n      },\n      {\n        \"version\": 2,\n"
           "        \"code_uri\": \"\",\n        \"code_hash\": \"0123456789ab\",\n        \"status\": "
           "\"failed\",\n"
           "        \"error\": \"boom\",\n        \"created_at\": \"-\"\n      }\n    ]\n  }\n}\n",
           ""},
          {"yaml",
           {"version", "list", "fn", "-o", "yaml"},
           Reply::json(R"({"versions": [{"version": 1}]})"),
           R"({"appName":"fn"})",
           "versions:\n  - version: 1\n    codeuri: \"\"\n    imageref: \"\"\n    codehash: \"\"\n    "
           "status: "
           "unknown\n"
           "    error: \"\"\n    createdat: \"-\"\n",
           ""},
          {"none",
           {"version", "list", "fn"},
           Reply::json("{}"),
           R"({"appName":"fn"})",
           "No versions found.\n",
           ""},
          {"none in json",
           {"version", "list", "fn", "-o", "json"},
           Reply::json("{}"),
           R"({"appName":"fn"})",
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"versions\": []\n  }\n}\n",
           ""},
      });
}

const char* const kCode = R"({"version": 3, "codeHash": "h", "codeFormat": 1, "files": [
    {"path": "main.py", "content": "cHJpbnQoMSk=", "sizeBytes": "8"},
    {"path": "bin/x", "content": "AAE=", "isBinary": true, "sizeBytes": "1536"},
    {"path": "empty.txt"}]})";

TEST(VersionCode, Run) {
  expect_runs(
      version_method,
      {
          {"text and binary files",
           {"version", "code", "fn"},
           Reply::json(kCode),
           R"({"appName":"fn"})",
           "--- main.py ---\nprint(1)\n--- bin/x (binary, 1.5 K) ---\n--- empty.txt ---\n\n",
           ""},
          {"json drops binary content",
           {"version", "code", "acme:fn", "--version", "3", "-o", "json"},
           Reply::json(kCode),
           R"({"organizationName":"acme","appName":"fn","version":3})",
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"code_hash\": \"h\",\n    \"files\": [\n      "
           "{\n"
           "        \"path\": \"main.py\",\n        \"size_bytes\": 8,\n        \"is_binary\": false,\n"
           "        \"content\": \"print(1)\"\n      },\n      {\n        \"path\": \"bin/x\",\n"
           "        \"size_bytes\": 1536,\n        \"is_binary\": true\n      },\n      {\n"
           "        \"path\": \"empty.txt\",\n        \"size_bytes\": 0,\n        \"is_binary\": false\n     "
           " }\n"
           "    ],\n    \"version\": 3\n  }\n}\n",
           ""},
          {"yaml keys",
           {"version", "code", "fn", "-o", "yaml"},
           Reply::json(R"({"files": [{"path": "a", "content": "eA==", "sizeBytes": "1"}]})"),
           R"({"appName":"fn"})",
           "code_hash: \"\"\nfiles:\n  - path: a\n    size: 1\n    isbinary: false\n    content: x\nversion: "
           "0\n",
           ""},
          {"no files", {"version", "code", "fn"}, Reply::json("{}"), R"({"appName":"fn"})", "", ""},
      });
}

TEST(VersionTest, Run) {
  test::TempDir dir;
  const std::string payload = dir.write("payload.json", "{\"from\": \"file\"}\n");
  const std::string started = R"({"executionId": "e1", "appId": "a1", "version": 4})";
  const std::string printed = "{\n  \"app_id\": \"a1\",\n  \"execution_id\": \"e1\",\n  \"version\": 4\n}\n";
  expect_runs(version_method, {
                                  {"default payload",
                                   {"version", "test", "fn", "4"},
                                   Reply::json(started),
                                   R"({"appName":"fn","version":4,"payload":"e30="})",
                                   printed,
                                   ""},
                                  {"payload sent unchecked",
                                   {"version", "test", "fn", "4", "-p", "not json"},
                                   Reply::json(started),
                                   R"({"appName":"fn","version":4,"payload":"bm90IGpzb24="})",
                                   printed,
                                   ""},
                                  {"the file wins",
                                   {"version", "test", "fn", "4", "-p", "{}", "--payload-file", payload},
                                   Reply::json(started),
                                   R"({"appName":"fn","version":4,"payload":"eyJmcm9tIjogImZpbGUifQo="})",
                                   printed,
                                   ""},
                                  {"missing file",
                                   {"version", "test", "fn", "4", "-f", dir.file("missing.json")},
                                   std::nullopt,
                                   "",
                                   "",
                                   "Error: failed to read payload file: open " + dir.file("missing.json") +
                                       ": " + std::strerror(ENOENT) + "\n",
                                   1},
                                  {"failed precondition",
                                   {"version", "test", "fn", "4"},
                                   Reply::error(grpc::StatusCode::FAILED_PRECONDITION, "not a draft"),
                                   R"({"appName":"fn","version":4,"payload":"e30="})",
                                   "",
                                   "Error: not a draft\n",
                                   1},
                              });
  test::FurnelBench b;
  b.server.on("TestAppVersion", Reply::json(started));
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(bench::run_with_input(b, {"version", "test", "fn", "4"}).exit_status, 0);
  auto deadline = b.server.calls("TestAppVersion")[0].deadline;
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline - before, std::chrono::seconds(55)) << "a fixed 60 s, not the configured 5 min";
  EXPECT_LT(*deadline - before, std::chrono::seconds(65));
}

}  // namespace
}  // namespace rz::furnel
