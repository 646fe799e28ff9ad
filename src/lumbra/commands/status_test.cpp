// `status` and `version` run in process against the fake Milvus endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

TEST(Status, Run) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"healthy", Reply::json(R"({"isHealthy": true})"), {}, "STATUS\tREASON \ntrue  \t[]    \t\n", 0},
      {"reasons", Reply::json(R"({"reasons": ["a", "b"]})"), {}, "STATUS\tREASON \nfalse \t[a b] \t\n", 0},
      {"json",
       Reply::json(R"({"isHealthy": true, "quotaStates": ["DenyToWrite"]})"),
       {"-o", "json"},
       "{\n  \"isHealthy\": true,\n  \"quota_states\": [\n    5\n  ]\n}\n",
       0},
      {"json is exact",
       Reply::json(R"({"isHealthy": true})"),
       {"-o", "JSON"},
       "STATUS\tREASON \ntrue  \t[]    \t\n",
       0},
      // A reply that says it failed is a failure, in either form.
      {"status reason",
       Reply::json(R"({"status": {"reason": "quota exceeded"}, "isHealthy": true})"),
       {"-o", "json"},
       "Failed to check health: quota exceeded\n",
       1},
      {"status code",
       Reply::json(R"({"status": {"errorCode": "NotReadyServe"}})"),
       {},
       "Failed to check health: error_code: NotReadyServe\n",
       1},
      {"call fails",
       Reply::error(grpc::StatusCode::UNAVAILABLE, "node down"),
       {},
       "Failed to check health: rpc error: code = Unavailable desc = node down\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LumbraBench b;
    b.milvus.on("CheckHealth", c.reply);
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.milvus.verify(), "");
    auto calls = b.milvus.calls("CheckHealth");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(), "{}");
    EXPECT_EQ(calls[0].header("authorization"), "Bearer tok1");
    EXPECT_TRUE(calls[0].headers("dbname").empty());
    EXPECT_FALSE(calls[0].deadline.has_value());
  }
}

TEST(Version, Run) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"versions",
       Reply::json(R"({"version": "v2.6.1"})"),
       {},
       "lumbra CLI version: 0.1.0\nRemote lumbra cluster version: v2.6.1\n",
       0},
      {"no json form",
       Reply::json(R"({"version": "v2.6.1"})"),
       {"-o", "json"},
       "lumbra CLI version: 0.1.0\nRemote lumbra cluster version: v2.6.1\n",
       0},
      {"status reason",
       Reply::json(R"({"status": {"reason": "not ready", "code": 3}})"),
       {},
       "lumbra CLI version: 0.1.0\nFailed to get remote cluster version: not ready\n",
       1},
      {"call fails",
       Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"),
       {},
       "lumbra CLI version: 0.1.0\nFailed to get remote cluster version: rpc error: code = PermissionDenied "
       "desc = "
       "no\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LumbraBench b;
    b.milvus.on("GetVersion", c.reply);
    std::vector<std::string> args = {"version"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.milvus.verify(), "");
  }
}

TEST(Version, NothingListening) {
  test::LumbraBench b;
  int port = 0;
  {
    fakes::MilvusServer gone;  // a port that was just free, closed again
    port = gone.port();
  }
  b.write_config(test::LumbraBench::config_for(port));
  test::TreeRun r = b.run({"version"});
  const std::string first =
      "lumbra CLI version: 0.1.0\nFailed to get remote cluster version: rpc error: code = "
      "Unavailable desc = ";
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n', first.size()), r.out.size() - 1) << "one failure line";
  EXPECT_EQ(r.exit_status, 1);
}

// A value that cannot travel as metadata fails before anything is sent.
TEST(Status, IllegalMetadataFailsBeforeTheCall) {
  test::LumbraBench b;
  b.write_config("lumbra:\n  host: 127.0.0.1\n  port: " + std::to_string(b.milvus.port()) +
                 "\nglobal:\n  token: \"tok\\n1\"\n");
  test::TreeRun r = b.run({"status"});
  EXPECT_EQ(r.out,
            "Connection error: invalid token: it contains characters that cannot be sent as gRPC metadata "
            "(control characters, line breaks or non-ASCII)\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(b.milvus.calls().empty());

  test::TreeRun v = b.run({"version"});
  EXPECT_EQ(
      v.out,
      "lumbra CLI version: 0.1.0\nWarning: Could not connect to cluster (invalid token: it contains "
      "characters that cannot be sent as gRPC metadata (control characters, line breaks or non-ASCII))\n");
  EXPECT_EQ(v.exit_status, 1);
  EXPECT_TRUE(b.milvus.calls().empty());
}

}  // namespace
}  // namespace rz::lumbra
