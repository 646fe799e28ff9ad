// `furnel app delete` through the shell: the question on standard error
// while standard output is held, and under the MCP server, where standard
// input is not the user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file_stamp.h"
#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::ComputeServer;
using fakes::Reply;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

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

// On a terminal the question stops the spinner before it is shown, so a
// slow answer leaves the question alone on the screen.
TEST(FurnelAppDelete, QuestionStopsTheSpinnerWhileTheAnswerIsAwaited) {
  ComputeServer server;
  server.always("DeleteApp", Reply::json("{}"));
  const std::string bin = env_or_fail("RZ_BIN");
  RunResult r = run_binary({"-c", "(sleep 1; echo y) | '" + bin + "' furnel app delete acme:fn"},
                           {.binary = "/bin/sh",
                            .env = {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}},
                            .stdout_tty = true,
                            .stderr_tty = true});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.err, EndsWith("\x1b[0m\n\n\r\x1b[2KAre you sure you want to delete app acme:fn? [y/N] "))
      << r.describe();
  EXPECT_THAT(r.err, Not(HasSubstr("Processing"))) << r.describe();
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

// A long-lived server reads the stored login again when it changes, and each
// call goes where it names, with the token it holds, also when the document
// is rewritten in place with the same size.
TEST(FurnelAppGet, UnderMcpEachCallFollowsTheStoredEndpointAndToken) {
  ComputeServer one;
  ComputeServer two;
  for (ComputeServer* s : {&one, &two}) s->always("GetApp", Reply::json(R"({"app": {"id": "a1"}})"));
  ASSERT_EQ(one.endpoint().size(), two.endpoint().size()) << "the test needs documents of one size";
  McpChild child(env_or_fail("RZ_BIN"));
  child.initialize();
  const std::string config = child.home() + "/.config/ruridez-evu/config.yaml";
  std::filesystem::create_directories(child.home() + "/.config/ruridez-evu");
  auto store = [&](const ComputeServer& s, const std::string& token) {
    std::ofstream(config) << "global:\n  api_endpoint: " << s.endpoint() << "\n  token: " << token << "\n";
  };
  auto call = [&] {
    Json r = child.call("furnel_app_get", {{"args", {"a1"}}});
    EXPECT_FALSE(McpChild::is_error(r)) << McpChild::text_of(r);
  };

  store(one, "t1");
  // Old enough for a reader to keep what it read.
  while (files::changed_lately(files::stamp_of(config).value())) std::this_thread::sleep_for(10ms);
  call();
  call();
  store(two, "t2");
  call();
  store(one, "t3");
  call();

  ASSERT_EQ(one.calls("GetApp").size(), 3u);
  ASSERT_EQ(two.calls("GetApp").size(), 1u);
  EXPECT_EQ(one.calls("GetApp")[1].header("authorization"), "Bearer t1");
  EXPECT_EQ(two.calls("GetApp")[0].header("authorization"), "Bearer t2");
  EXPECT_EQ(one.calls("GetApp")[2].header("authorization"), "Bearer t3");
  child.close_stdin();
  child.drain_stdout();
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
}  // namespace rz::test
