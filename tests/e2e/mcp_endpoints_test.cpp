// The MCP server naming endpoint after endpoint: a long-lived process keeps
// a bounded set of connections, so it never runs out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/compute_server.h"

namespace rz::test {
namespace {

using fakes::ComputeServer;
using fakes::Reply;

TEST(McpEndpoints, ManyLiveEndpointsUnderALowDescriptorLimit) {
  // Bound to every address, the fake answers on each 127.0.x.y: one server,
  // many targets, each a channel and a connection of its own.
  ComputeServer server({.address = "0.0.0.0:0"});
  ASSERT_TRUE(server.ok());
  server.always("GetApp", Reply::json(R"({"app": {"id": "a1", "name": "f"}})"));
  const std::string port = std::to_string(server.port());

  // The child inherits the low limit; the test's own is restored at once.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kLimit = 256;
  rlimit low = saved;
  low.rlim_cur = saved.rlim_max < kLimit ? saved.rlim_max : kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  McpChild child(env_or_fail("RZ_BIN"), {{"FURNEL_TOKEN", "t"}});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  child.initialize();

  auto get_app = [&](int i) {
    const std::string target =
        "127.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200) + ":" + port;
    Json r = child.call("furnel_app_get", {{"api-endpoint", target}, {"args", {"acme:a1"}}});
    return testing::AssertionResult(!McpChild::is_error(r))
           << "call " << i << " to " << target << ": " << McpChild::text_of(r);
  };
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(get_app(i));
  // The first endpoints, long evicted, connect again.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(get_app(i));
  EXPECT_EQ(server.calls("GetApp").size(), 304u);

  child.close_stdin();
  child.drain_stdout();
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
}  // namespace rz::test
