// "mervane env ..." in-process against the fake workflow service.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// The one-call commands: request, output, exit status.
TEST(Env, Run) {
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
  test::expect_runs<test::MervaneBench>(cases);
}

TEST(EnvImport, Run) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string content;  // "" with `missing` for no file
    std::string out;
    int status;
    bool called;
    Vars sent;
  };
  const Case cases[] = {
      {"the parsed map, the count the service replies",
       "# c\r\n\r\nexport A=1\r\nB=\"x=y\"\r\nC='q\"\r\nD=\"\"\r\nB=2\r\n=e\r\n",
       "✓ Imported 5 environment variables\n\n",
       0,
       true,
       {{"export A", "1"}, {"B", "2"}, {"C", "'q\""}, {"D", ""}, {"", "e"}}},
      {"a bad line sends nothing",
       "\n# c\njunk\nA=1\n",
       "Error: line 3: invalid format (expected KEY=VALUE): junk\n\n",
       1,
       false,
       {}},
      {"comments only", "# nothing\n\n", "No variables found in file.\n", 0, false, {}},
      {"a line of 70,000 bytes",
       "A=" + std::string(70000, 'v') + "\n",
       "Error: reading env file: a line is longer than 65535 bytes\n\n",
       1,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    const std::string path = b.home().write("f.env", c.content);
    if (c.called) b.server.on("ImportEnvVars", Reply::json(R"({"count": 5})"));
    test::TreeRun r = b.run({"env", "import"}, {path});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    ASSERT_EQ(b.server.calls("ImportEnvVars").size(), c.called ? 1u : 0u);
    if (c.called) {
      auto req = b.server.calls("ImportEnvVars")[0].request<pb::ImportEnvVarsRequest>();
      EXPECT_EQ(Vars(req.vars().begin(), req.vars().end()), c.sent);
    }
  }
  test::MervaneBench b;
  test::TreeRun r = b.run({"env", "import"}, {b.home().file("missing.env")});
  EXPECT_EQ(r.out, "Error: opening env file: open " + b.home().file("missing.env") +
                       ": No such file or directory\n\n");
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
}  // namespace rz::mervane
