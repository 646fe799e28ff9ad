// Our binary as the client of a server that speaks Milvus's genuine schema:
// `lumbra status` and `lumbra version` reach it with the metadata of the
// unified document and read its genuine replies right.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/peers/grpc/grpc_peer.h"
#include "tests/support/runner.h"

namespace {

using nlohmann::json;
using rz::test::GrpcPeer;
using rz::test::run_binary;
using rz::test::RunResult;
using ::testing::IsEmpty;

const std::string kService = "/milvus.proto.milvus.MilvusService/";

// "http://" keeps the connection plaintext whatever port the peer got.
RunResult run_against(const GrpcPeer& peer, const std::vector<std::string>& args) {
  auto home = std::make_shared<rz::test::TempDir>("rz-lumbra-home-");
  const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
  home->write(".config/ruridez-evu/config.yaml",
              "global:\n  token: tok1\n  org_name: acme\nlumbra:\n  host: http://127.0.0.1\n  port: " + port +
                  "\n  db_name: db1\n",
              0600);
  rz::test::RunOptions o;
  o.home = home->path();
  RunResult r = run_binary(args, o);
  r.home_dir = home;
  return r;
}

TEST(MilvusPeerBinary, StatusAndVersion) {
  json script = {
      {"methods",
       {{kService + "CheckHealth", json::array({{{"reply", {{"isHealthy", true}}}},
                                                {{"reply", {{"isHealthy", false}, {"reasons", {"a", "b"}}}}},
                                                {{"reply",
                                                  {{"status", {{"retriable", true}}},
                                                   {"isHealthy", true},
                                                   {"quota_states", {"DenyToRead"}}}}}})},
        {kService + "GetVersion", {{"reply", {{"status", json::object()}, {"version", "v2.6.1"}}}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;

  RunResult healthy = run_against(*peer, {"lumbra", "status"});
  EXPECT_EQ(healthy.status, 0) << healthy.describe();
  EXPECT_EQ(rz::test::strip_ansi(healthy.out), "STATUS\tREASON \ntrue  \t[]    \t\n");
  RunResult reasons = run_against(*peer, {"lumbra", "status"});
  EXPECT_EQ(rz::test::strip_ansi(reasons.out), "STATUS\tREASON \nfalse \t[a b] \t\n");
  // The shell re-sorts the keys of a JSON document.
  RunResult as_json = run_against(*peer, {"lumbra", "status", "-o", "json"});
  EXPECT_EQ(
      as_json.out,
      "{\n  \"isHealthy\": true,\n  \"quota_states\": [\n    4\n  ],\n  \"status\": {\n    \"retriable\": "
      "true\n  }\n}\n");
  RunResult version = run_against(*peer, {"lumbra", "version"});
  EXPECT_EQ(version.status, 0) << version.describe();
  EXPECT_EQ(version.out, "lumbra CLI version: 0.1.0\nRemote lumbra cluster version: v2.6.1\n");

  for (int i = 0; i < 4; ++i) {
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], kService + (i < 3 ? "CheckHealth" : "GetVersion"));
    EXPECT_EQ((*call)["requests"][0], json::object());
    EXPECT_EQ((*call)["metadata"]["authorization"], "Bearer tok1");
    EXPECT_EQ((*call)["metadata"]["dbname"], "db1");
    EXPECT_EQ((*call)["metadata"]["x-org-name"], "acme");
    EXPECT_EQ((*call)["timeout_ms"], nullptr);
  }
  EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;
}

}  // namespace
