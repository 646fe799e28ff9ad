// `furnel app delete` through the shell: the question on standard error
// while standard output is held, and under the MCP server, where standard
// input is not the user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::ComputeServer;
using fakes::Reply;
using ::testing::EndsWith;

TEST(FurnelAppDelete, QuestionOnStandardErrorAnswerFromStandardInput) {
  ComputeServer server;
  server.always("DeleteApp", Reply::json("{}"));
  struct Case {
    Stdin mode;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {Stdin::Bytes, "Y\n", "{\n  \"app_id\": \"acme:fn\",\n  \"status\": \"deleted\"\n}\n"},
      {Stdin::Bytes, "yes\n", "Deletion cancelled.\n"},
      {Stdin::Closed, "", "Deletion cancelled.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_binary({"furnel", "app", "delete", "acme:fn"},
                             {.env = {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}},
                              .stdin_mode = c.mode,
                              .stdin_bytes = c.input});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_THAT(r.err, EndsWith("\x1b[0m\n\nAre you sure you want to delete app acme:fn? [y/N] ")) << c.input;
  }
  EXPECT_EQ(server.calls("DeleteApp").size(), 1u);
}

TEST(FurnelAppDelete, UnderMcpOnlyTheCallWithYesDeletes) {
  ComputeServer server;
  server.always("DeleteApp", Reply::json("{}"));
  McpChild child(env_or_fail("RZ_BIN"), {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}});
  child.initialize();

  Json deleted = child.call("furnel_app_delete", {{"yes", true}, {"args", {"fn"}}});
  ASSERT_FALSE(McpChild::is_error(deleted)) << McpChild::text_of(deleted);
  EXPECT_EQ(Json::parse(McpChild::text_of(deleted))["data"], (Json{{"app_id", "fn"}, {"status", "deleted"}}));

  Json asked = child.call("furnel_app_delete", {{"args", {"fn"}}});
  ASSERT_FALSE(McpChild::is_error(asked)) << McpChild::text_of(asked);
  EXPECT_EQ(McpChild::text_of(asked), "Deletion cancelled.\n");

  child.close_stdin();
  child.drain_stdout();
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(server.calls("DeleteApp").size(), 1u);
}

}  // namespace
}  // namespace rz::test
