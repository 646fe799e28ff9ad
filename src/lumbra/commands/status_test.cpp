// `status` and `version` run in process against the fake Milvus endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

// Table cases: "true" is padded to the 6 columns of "STATUS", and "[]" to the 6 of "REASON". With
// no isHealthy in the reply, the row shows "false". In JSON the reply form writes quotaStates as
// the enum number 5 under the name quota_states. "JSON" in capitals is not json, so that case
// prints the table. A status reason counts as a failure even when isHealthy is true, and even in
// JSON mode, because the check runs before anything is printed. With no reason, the failure text
// is the status in one-line text form.
TEST(Status, Run) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "healthy",
       .path = {"status"},
       .calls = {{"CheckHealth", Reply::json(R"({"isHealthy": true})"), "{}"}},
       .out = "STATUS\tREASON \ntrue  \t[]    \t\n"},
      {.name = "reasons",
       .path = {"status"},
       .calls = {{"CheckHealth", Reply::json(R"({"reasons": ["a", "b"]})"), "{}"}},
       .out = "STATUS\tREASON \nfalse \t[a b] \t\n"},
      {.name = "json",
       .path = {"status"},
       .args = {"-o", "json"},
       .calls = {{"CheckHealth", Reply::json(R"({"isHealthy": true, "quotaStates": ["DenyToWrite"]})"),
                  "{}"}},
       .out = "{\n  \"isHealthy\": true,\n  \"quota_states\": [\n    5\n  ]\n}\n"},
      {.name = "json is exact",
       .path = {"status"},
       .args = {"-o", "JSON"},
       .calls = {{"CheckHealth", Reply::json(R"({"isHealthy": true})"), "{}"}},
       .out = "STATUS\tREASON \ntrue  \t[]    \t\n"},
      // A reply that says it failed is a failure, in either form.
      {.name = "status reason",
       .path = {"status"},
       .args = {"-o", "json"},
       .calls = {{"CheckHealth",
                  Reply::json(R"({"status": {"reason": "quota exceeded"}, "isHealthy": true})"), "{}"}},
       .out = "Failed to check health: quota exceeded\n",
       .status = 1},
      {.name = "status code",
       .path = {"status"},
       .calls = {{"CheckHealth", Reply::json(R"({"status": {"errorCode": "NotReadyServe"}})"), "{}"}},
       .out = "Failed to check health: error_code: NotReadyServe\n",
       .status = 1},
      {.name = "call fails",
       .path = {"status"},
       .calls = {{"CheckHealth", Reply::error(grpc::StatusCode::UNAVAILABLE, "node down"), "{}"}},
       .out = "Failed to check health: rpc error: code = Unavailable desc = node down\n",
       .status = 1},
  };
  test::expect_runs<test::LumbraBench>(cases, test::LumbraBench::every_call(""));
}

// In every case the CLI version line comes first. The reason "not ready" is used even though code
// 3 is also set, because a non-empty reason takes precedence.
TEST(Version, Run) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "versions",
       .path = {"version"},
       .calls = {{"GetVersion", Reply::json(R"({"version": "v2.6.1"})"), std::nullopt}},
       .out = "lumbra CLI version: 0.1.0\nRemote lumbra cluster version: v2.6.1\n"},
      {.name = "no json form",
       .path = {"version"},
       .args = {"-o", "json"},
       .calls = {{"GetVersion", Reply::json(R"({"version": "v2.6.1"})"), std::nullopt}},
       .out = "lumbra CLI version: 0.1.0\nRemote lumbra cluster version: v2.6.1\n"},
      {.name = "status reason",
       .path = {"version"},
       .calls = {{"GetVersion", Reply::json(R"({"status": {"reason": "not ready", "code": 3}})"),
                  std::nullopt}},
       .out = "lumbra CLI version: 0.1.0\nFailed to get remote cluster version: not ready\n",
       .status = 1},
      {.name = "call fails",
       .path = {"version"},
       .calls = {{"GetVersion", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"), std::nullopt}},
       .out = "lumbra CLI version: 0.1.0\nFailed to get remote cluster version: rpc error: code = "
              "PermissionDenied "
              "desc = "
              "no\n",
       .status = 1},
  };
  test::expect_runs<test::LumbraBench>(cases);
}

// Nothing listens on the configured port, yet the output shows a failed GetVersion call with code
// Unavailable rather than the connect_failure Warning. So here the connection opens and the call
// itself fails.
TEST(Version, NothingListening) {
  test::LumbraBench b;
  int port = 0;
  {
    // The server is destroyed when this block ends, which frees the port it had taken.
    fakes::MilvusServer gone;  // a port that was just free, closed again
    port = gone.port();
  }
  b.write_config(test::LumbraBench::config_for(port));
  test::TreeRun r = b.run({"version"});
  const std::string first =
      "lumbra CLI version: 0.1.0\nFailed to get remote cluster version: rpc error: code = "
      "Unavailable desc = ";
  // Only the prefix is compared, because the rest of the gRPC description may vary.
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  EXPECT_EQ(r.out.back(), '\n');
  // The only line end after the prefix is the last character, so the failure fits on one line.
  EXPECT_EQ(r.out.find('\n', first.size()), r.out.size() - 1) << "one failure line";
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
}  // namespace rz::lumbra
