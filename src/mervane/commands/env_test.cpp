// "mervane env ..." in-process against the fake workflow service.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// The one-call commands: request, output, exit status.
TEST(Env, Run) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // below "env"
    const char* method;
    Reply reply;
    std::string request;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"set: the value as one argument",
       {"set", "K", "a b"},
       "SetEnvVar",
       Reply::json(R"({"key": "K"})"),
       R"({"key":"K","value":"a b"})",
       "✓ Environment variable \"K\" set\n\n",
       0},
      {"set, json",
       {"set", "K", "v", "-o", "json"},
       "SetEnvVar",
       Reply::json("{}"),
       R"({"key":"K","value":"v"})",
       "{\n  \"status\": \"ok\",\n  \"data\": \"Environment variable \\\"K\\\" set\"\n}\n",
       0},
      {"get",
       {"get", "K"},
       "GetEnvVar",
       Reply::json(R"({"key": "K", "value": "v"})"),
       R"({"key":"K"})",
       "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"key\": \"K\",\n    \"value\": \"v\"\n  }\n}\n",
       0},
      {"get, missing",
       {"get", "K"},
       "GetEnvVar",
       Reply::error(grpc::StatusCode::NOT_FOUND, "no K"),
       R"({"key":"K"})",
       "Error: no K\n\n",
       5},
      {"delete",
       {"delete", "K"},
       "DeleteEnvVar",
       Reply::json("{}"),
       R"({"key":"K"})",
       "✓ Environment variable \"K\" deleted\n\n",
       0},
      {"list: reply order, empty values empty",
       {"list"},
       "ListEnvVars",
       Reply::json(R"({"vars": [{"key": "ZED"}, {"key": "A_LONGER_KEY", "value": "v"}]})"),
       "{}",
       "KEY           VALUE \nZED                  \nA_LONGER_KEY  v      \n",
       0},
      {"list, json",
       {"list", "-o", "json"},
       "ListEnvVars",
       Reply::json(R"({"vars": [{"key": "A"}]})"),
       "{}",
       "{\n  \"status\": \"ok\",\n  \"data\": [\n    {\n      \"key\": \"A\",\n      \"value\": \"\"\n    "
       "}\n  ]\n}\n",
       0},
      {"list, none", {"list"}, "ListEnvVars", Reply::json("{}"), "{}", "No environment variables set.\n", 0},
      {"list, none, json too",
       {"list", "-o", "json"},
       "ListEnvVars",
       Reply::json("{}"),
       "{}",
       "No environment variables set.\n",
       0},
      {"list, unavailable",
       {"list"},
       "ListEnvVars",
       Reply::error(grpc::StatusCode::UNAVAILABLE, "down"),
       "{}",
       "Error: down\n\n",
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    b.server.on(c.method, c.reply);
    test::TreeRun r = b.run({"env"}, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    ASSERT_EQ(b.server.calls(c.method).size(), 1u);
    EXPECT_EQ(b.server.calls(c.method)[0].request_json(), c.request);
  }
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
