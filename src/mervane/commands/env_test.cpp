// "mervane env ..." in-process against the fake workflow service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// The one-call commands: request, output, exit status.
TEST(Env, Run) {
  // Each case gives the command path and arguments, and the calls the fake is to answer, in order,
  // each with its reply and the request it expects as JSON. It also gives the exact output and the
  // exit status. Of note: an empty list prints plain text even with "-o json"; NOT_FOUND exits
  // with 5 and UNAVAILABLE with 14; list rows keep reply order, and a missing value is an empty
  // cell.
  const std::vector<test::GrpcRun> cases = {
      {.name = "set: the value as one argument",
       .path = {"env"},
       .args = {"set", "K", "a b"},
       .calls = {{"SetEnvVar", Reply::json(R"({"key": "K"})"), R"({"key":"K","value":"a b"})"}},
       .out = "✓ Environment variable \"K\" set\n\n"},
      {.name = "set, json",
       .path = {"env"},
       .args = {"set", "K", "v", "-o", "json"},
       .calls = {{"SetEnvVar", Reply::json("{}"), R"({"key":"K","value":"v"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": \"Environment variable \\\"K\\\" set\"\n}\n"},
      {.name = "get",
       .path = {"env"},
       .args = {"get", "K"},
       .calls = {{"GetEnvVar", Reply::json(R"({"key": "K", "value": "v"})"), R"({"key":"K"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"key\": \"K\",\n    \"value\": \"v\"\n  }\n}\n"},
      {.name = "get, missing",
       .path = {"env"},
       .args = {"get", "K"},
       .calls = {{"GetEnvVar", Reply::error(grpc::StatusCode::NOT_FOUND, "no K"), R"({"key":"K"})"}},
       .out = "Error: no K\n\n",
       .status = 5},
      {.name = "delete",
       .path = {"env"},
       .args = {"delete", "K"},
       .calls = {{"DeleteEnvVar", Reply::json("{}"), R"({"key":"K"})"}},
       .out = "✓ Environment variable \"K\" deleted\n\n"},
      {.name = "list: reply order, empty values empty",
       .path = {"env"},
       .args = {"list"},
       .calls = {{"ListEnvVars",
                  Reply::json(R"({"vars": [{"key": "ZED"}, {"key": "A_LONGER_KEY", "value": "v"}]})"), "{}"}},
       .out = "KEY           VALUE \nZED                  \nA_LONGER_KEY  v      \n"},
      {.name = "list, json",
       .path = {"env"},
       .args = {"list", "-o", "json"},
       .calls = {{"ListEnvVars", Reply::json(R"({"vars": [{"key": "A"}]})"), "{}"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": [\n    {\n      \"key\": \"A\",\n      \"value\": "
              "\"\"\n    "
              "}\n  ]\n}\n"},
      {.name = "list, none",
       .path = {"env"},
       .args = {"list"},
       .calls = {{"ListEnvVars", Reply::json("{}"), "{}"}},
       .out = "No environment variables set.\n"},
      {.name = "list, none, json too",
       .path = {"env"},
       .args = {"list", "-o", "json"},
       .calls = {{"ListEnvVars", Reply::json("{}"), "{}"}},
       .out = "No environment variables set.\n"},
      {.name = "list, unavailable",
       .path = {"env"},
       .args = {"list"},
       .calls = {{"ListEnvVars", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"), "{}"}},
       .out = "Error: down\n\n",
       .status = 14},
  };
  // Runs every case in-process and compares the recorded requests, output and exit status with
  // what the case gives.
  test::expect_runs<test::MervaneBench>(cases);
}

TEST(EnvImport, Run) {
  test::TempDir dir;
  // The import trace: CRLF endings are removed, and the comment and blank lines are skipped.
  // "export A" stays a key word for word. B=2 replaces the earlier B. C='q" keeps its unmatched
  // quotes, D="" becomes an empty value, and "=e" gives an empty key. The 5 printed is the count
  // the reply carries.
  const std::vector<test::GrpcRun> cases = {
      {.name = "the parsed map, the count the service replies",
       .path = {"env", "import"},
       .args = {dir.write("a.env",
                          "# c\r\n\r\nexport A=1\r\nB=\"x=y\"\r\nC='q\"\r\nD=\"\"\r\nB=2\r\n=e\r\n")},
       .calls = {{"ImportEnvVars", Reply::json(R"({"count": 5})"),
                  R"({"vars":{"export A":"1","B":"2","C":"'q\"","D":"","":"e"}})"}},
       .out = "✓ Imported 5 environment variables\n\n"},
      {.name = "a bad line sends nothing",
       .path = {"env", "import"},
       .args = {dir.write("b.env", "\n# c\njunk\nA=1\n")},
       .out = "Error: line 3: invalid format (expected KEY=VALUE): junk\n\n",
       .status = 1},
      {.name = "comments only",
       .path = {"env", "import"},
       .args = {dir.write("c.env", "# nothing\n\n")},
       .out = "No variables found in file.\n"},
      {.name = "a line of 70,000 bytes",
       .path = {"env", "import"},
       .args = {dir.write("d.env", "A=" + std::string(70000, 'v') + "\n")},
       .out = "Error: reading env file: a line is longer than 65535 bytes\n\n",
       .status = 1},
  };
  test::expect_runs<test::MervaneBench>(cases);

  // Kept outside the table because the expected message contains the bench's own home path, known
  // only once the bench exists.
  test::MervaneBench b;
  test::TreeRun r = b.run({"env", "import"}, {b.home().file("missing.env")});
  EXPECT_EQ(r.out, "Error: opening env file: open " + b.home().file("missing.env") +
                       ": No such file or directory\n\n");
  // A missing file fails with the open error, the path and the system's message, and exit status
  // 1.
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
}  // namespace rz::mervane
