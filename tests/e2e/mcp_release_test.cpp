// `mcp` of the release program: the tools of the real command tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/mcp_driver.h"

namespace rz::test {
namespace {

// Each test gets a fresh child running the release binary from RZ_BIN, handshaken with protocol
// version "2025-11-25", and the tools it lists cached by name; TearDown then expects the child to
// exit with status 0 once its input is closed and its output drained.
class McpRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = env_or_fail("RZ_BIN");
    ASSERT_FALSE(binary.empty());
    child_ = std::make_unique<McpChild>(binary);
    child_->initialize("2025-11-25");
    const Json list = child_->request("tools/list");
    // Keyed by tool name, so if a name were listed twice only the later entry would be kept.
    for (const Json& tool : list["result"]["tools"]) tools_[tool["name"].get<std::string>()] = tool;
  }
  void TearDown() override {
    child_->close_stdin();
    child_->drain_stdout();
    EXPECT_EQ(child_->wait_exit(), 0) << child_->err();
  }
  std::unique_ptr<McpChild> child_;
  std::map<std::string, Json> tools_;
};

TEST_F(McpRelease, ListsTheShellCommandsAndTreeRoots) {
  for (const char* want :
       {"auth_login", "auth_logout", "auth_status", "login", "furnel", "qorb", "mervane", "lumbra"}) {
    EXPECT_TRUE(tools_.count(want)) << want;
  }
  for (const auto& [name, tool] : tools_) {
    // rfind with position 0 only matches at the start, so this asserts that no tool name begins
    // with "fixture".
    EXPECT_NE(name.rfind("fixture", 0), 0u) << "test-only commands stay out of the release program";
    EXPECT_FALSE(tool["inputSchema"]["properties"].contains("help")) << name;
    EXPECT_TRUE(tool["inputSchema"]["properties"].contains("args")) << name;
  }
}

// Called with no arguments at all, each tree root must return a non-error result carrying the
// fixed success text.
TEST_F(McpRelease, TreeRootToolsSucceedWithoutOutput) {
  for (const char* root : {"furnel", "qorb", "mervane", "lumbra"}) {
    Json r = child_->call(root);
    EXPECT_FALSE(McpChild::is_error(r)) << root << ": " << McpChild::text_of(r);
    EXPECT_EQ(McpChild::text_of(r), "Command executed successfully.") << root;
  }
}

TEST_F(McpRelease, ArgumentTextHoldingANulIsRefusedAndServingGoesOn) {
  // Run, such a path names the working directory, which the packager would
  // walk again below each of its children. A temporary directory keeps the
  // walk small should the call run at all.
  TempDir dir;
  dir.write("sub/a.py", "\n");
  // Giving the length 3 keeps the embedded NUL, so the path is the directory, a slash, a NUL byte
  // and then "x".
  const std::string nul_path = dir.path() + std::string("/\0x", 3);
  struct Case {
    const char* tool;
    Json arguments;
    const char* message;
  };
  // The NUL sits in turn in a plain value, in an array element and in an argument's name; the
  // message names the argument, or speaks of a name when the name itself holds the NUL.
  const Case cases[] = {
      {"furnel_build_upload",
       {{"folder", nul_path}},
       "Invalid params: argument \"folder\" holds a NUL character"},
      {"furnel_build_upload",
       {{"folder", std::string("\0x", 2)}},
       "Invalid params: argument \"folder\" holds a NUL character"},
      {"furnel_build_create",
       {{"context", nul_path}, {"args", {"app"}}},
       "Invalid params: argument \"context\" holds a NUL character"},
      {"furnel_build_create",
       {{"args", {"app", std::string("x\0", 2)}}},
       "Invalid params: argument \"args\" holds a NUL character"},
      {"furnel_draft_save",
       {{"dependency", {"a", std::string("b\0", 2)}}, {"args", {"app"}}},
       "Invalid params: argument \"dependency\" holds a NUL character"},
      {"furnel_build_upload",
       {{std::string("fol\0der", 7), "."}},
       "Invalid params: an argument name holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // Sent as a raw request rather than through call, so the JSON-RPC error object is what gets
    // checked, not a tool result.
    Json r = child_->request("tools/call", {{"name", c.tool}, {"arguments", c.arguments}});
    EXPECT_FALSE(r.contains("result")) << r.dump();
    // -32602 is the JSON-RPC invalid-params code; no result may come with it.
    EXPECT_EQ(r["error"]["code"], -32602) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // The server goes on.
  Json after = child_->call("furnel");
  EXPECT_EQ(McpChild::text_of(after), "Command executed successfully.");
}

TEST_F(McpRelease, ObjectToolsTakeTheirGroupsBucket) {
  size_t object_tools = 0;
  for (const auto& [name, tool] : tools_) {
    if (name.rfind("qorb_object_", 0) != 0) continue;
    ++object_tools;
    EXPECT_TRUE(tool["inputSchema"]["properties"].contains("bucket")) << name;
    EXPECT_FALSE(tool["inputSchema"]["properties"].contains("output")) << name;
  }
  // Without object tools the loop checks nothing, so the test reports a skip rather than passing
  // vacuously.
  if (object_tools == 0) GTEST_SKIP() << "the storage tree has no object commands in this build";
}

}  // namespace
}  // namespace rz::test
