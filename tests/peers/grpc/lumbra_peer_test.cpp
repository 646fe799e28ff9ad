// Our binary as the client of the gateway schema served by grpc-js: the
// metadata and requests of `db list` and `db test-grpc` as another gRPC
// stack receives them.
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

const std::string kListServices = "/tavri.lumbra.v1.LumbraService/ListServices";

// Runs the binary with a fresh home holding `document` as its config file with mode 0600. Storing
// the shared pointer in the result keeps that directory alive as long as the result.
RunResult run_with(const std::string& document, const std::vector<std::string>& args) {
  auto home = std::make_shared<rz::test::TempDir>("rz-lumbra-home-");
  home->write(".config/ruridez-evu/config.yaml", document, 0600);
  rz::test::RunOptions o;
  o.home = home->path();
  RunResult r = run_binary(args, o);
  r.home_dir = home;
  return r;
}

TEST(LumbraGatewayPeer, ListAndTest) {
  // The second service omits status and drn, so the listing below shows it as CREATING with a
  // blank DRN column.
  const json services = {
      {"services",
       {{{"service_id", "db-1"}, {"service_name", "docs"}, {"service_status", "RUNNING"}, {"drn", "drn:x"}},
        {{"service_id", "db-22"}, {"service_name", "t"}}}}};
  // Two replies, one for each run of the binary below, since both commands call ListServices.
  json script = {{"files", {"lumbra.proto"}},
                 {"methods", {{kListServices, json::array({{{"reply", services}}, {{"reply", services}}})}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  const std::string doc =
      "global:\n  token: tok1\n  org_id: org-1\n  org_name: acme\nlumbra:\n  gateway_host: http://" +
      peer->address() + "\n";

  RunResult list = run_with(doc, {"lumbra", "db", "list"});
  EXPECT_EQ(list.status, 0) << list.describe();
  // strip_ansi removes the colour codes so only the tab-separated, padded columns are compared.
  EXPECT_EQ(
      rz::test::strip_ansi(list.out),
      "ID   \tNAME\tSTATUS  \tDRN   \ndb-1 \tdocs\tRUNNING \tdrn:x\t\ndb-22\tt   \tCREATING\t     \t\n");
  auto call = peer->next_call();
  ASSERT_TRUE(call);
  // org_id from the config arrives as the request's organization_id, and org_name arrives as
  // x-org-name metadata. No dbname header is sent.
  EXPECT_EQ((*call)["requests"][0], json({{"organization_id", "org-1"}}));
  EXPECT_EQ((*call)["metadata"]["authorization"], "Bearer tok1");
  EXPECT_EQ((*call)["metadata"]["x-org-name"], "acme");
  EXPECT_FALSE((*call)["metadata"].contains("dbname"));

  RunResult test = run_with(doc, {"lumbra", "db", "test-grpc"});
  EXPECT_EQ(test.status, 0) << test.describe();
  EXPECT_EQ(test.out, "Dialing Gateway via gRPC at " + peer->address() +
                          "...\nSuccessfully called ListServices via Gateway gRPC!\n - ID: db-1, Name: docs\n"
                          " - ID: db-22, Name: t\n");
  // test-grpc sends the bearer token but neither x-org-name nor a deadline, so the peer logs a
  // null timeout_ms.
  call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["metadata"]["authorization"], "Bearer tok1");
  EXPECT_FALSE((*call)["metadata"].contains("x-org-name"));
  EXPECT_EQ((*call)["timeout_ms"], nullptr);
  // Both scripted replies were used, so finish() reports no unused answers.
  EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;
}

}  // namespace
