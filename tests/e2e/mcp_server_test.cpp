// `mcp` served by the test program, whose fixture commands stand in for
// commands that print, fail, end the process, read standard input or write
// past the capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/idp.h"

namespace rz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = env_or_fail("RZ_FIXTURE_BIN");
    ASSERT_FALSE(binary_.empty());
    child_ = std::make_unique<McpChild>(binary_);
    child_->initialize();
  }
  // Input closed: the server answers what it read and ends with status 0.
  void expect_clean_end() {
    child_->close_stdin();
    child_->drain_stdout();
    EXPECT_EQ(child_->wait_exit(), 0) << child_->err();
    EXPECT_THAT(child_->err(), Not(HasSubstr("MCP Server error")));
  }
  std::string binary_;
  std::unique_ptr<McpChild> child_;
};

Json parse_text(const Json& result) {
  Json j = Json::parse(McpChild::text_of(result), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << McpChild::text_of(result);
  return j;
}

TEST_F(McpServer, ToolListCoversTheRunnableVisibleCommands) {
  Json r = child_->request("tools/list");
  std::set<std::string> names;
  for (const Json& tool : r["result"]["tools"]) {
    const std::string name = tool["name"];
    names.insert(name);
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << name;
    EXPECT_EQ(schema["properties"]["args"]["type"], "array") << name;
    EXPECT_FALSE(schema["properties"].contains("help")) << name;
    EXPECT_FALSE(tool["description"].get<std::string>().empty()) << name;
  }
  for (const char* want : {"auth_login", "auth_logout", "auth_status", "login", "furnel", "qorb", "mervane",
                           "lumbra", "fixture_print", "fixture_flags", "fixture_colour-line"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  for (const std::string& name : names) {
    EXPECT_NE(name, "auth");
    for (const std::string banned : {"help", "completion", "mcp"}) {
      EXPECT_FALSE(name == banned || name.rfind(banned + "_", 0) == 0) << name;
    }
  }
  // The fixture group has no handler of its own, so no tool.
  EXPECT_FALSE(names.count("fixture"));
  // A tree root's persistent flag stays out; the command's own hidden flag is in.
  for (const Json& tool : r["result"]["tools"]) {
    if (tool["name"] != "fixture_flags") continue;
    EXPECT_FALSE(tool["inputSchema"]["properties"].contains("group"));
    EXPECT_TRUE(tool["inputSchema"]["properties"].contains("secret"));
    EXPECT_EQ(tool["description"], "Print every flag's value as JSON");
  }
  expect_clean_end();
}

TEST_F(McpServer, ShellCommandsFailOnTheOutputFlag) {
  for (const char* tool : {"auth_status", "auth_logout", "login"}) {
    Json r = child_->call(tool);
    EXPECT_TRUE(McpChild::is_error(r)) << tool;
    EXPECT_THAT(McpChild::text_of(r), StartsWith("unknown shorthand flag: 'o' in -o")) << tool;
  }
  expect_clean_end();
}

TEST_F(McpServer, ArgumentValuesArriveAsFlagWords) {
  Json r = child_->call("fixture_flags", {{"bool", false},
                                          {"int", 1e6},
                                          {"int64", 1000000},
                                          {"float32", 0.25},
                                          {"list", {"a", "b"}},
                                          {"array", {"x,y"}},
                                          {"string", nullptr},
                                          {"args", {"p1", "p 2"}}});
  ASSERT_FALSE(McpChild::is_error(r)) << McpChild::text_of(r);
  Json j = parse_text(r);
  EXPECT_EQ(j["bool"], "false");
  EXPECT_EQ(j["int"], "1000000");
  EXPECT_EQ(j["int64"], "1000000");
  EXPECT_EQ(j["float32"], "0.25");
  EXPECT_EQ(j["list"], "[a,b]");
  EXPECT_EQ(j["array"], "[x,y]");
  EXPECT_EQ(j["string"], "def");
  EXPECT_EQ(j["args"], (Json{"p1", "p 2"}));
  std::set<std::string> given(j["given"].begin(), j["given"].end());
  given.erase("output");  // "-o json", given to every tool
  EXPECT_EQ(given, (std::set<std::string>{"bool", "int", "int64", "float32", "list", "array"}));
  expect_clean_end();
}

TEST_F(McpServer, FlagsOfOneCallAreResetForTheNext) {
  Json first =
      parse_text(child_->call("fixture_flags", {{"string", "set"}, {"bool", true}, {"group", "g1"}}));
  EXPECT_EQ(first["string"], "set");
  EXPECT_EQ(first["bool"], "true");
  EXPECT_EQ(first["group"], "g1");
  Json second = parse_text(child_->call("fixture_flags"));
  EXPECT_EQ(second["string"], "def");
  EXPECT_EQ(second["bool"], "false");
  EXPECT_EQ(second["group"], "inherited");
  EXPECT_THAT(second["given"], ::testing::AnyOf(Json::array(), Json{"output"}));
  expect_clean_end();
}

TEST_F(McpServer, ProtocolStreamCarriesOnlyProtocolMessages) {
  Json colour = child_->call("fixture_colour-line", {{"args", {"done in colour"}}});
  EXPECT_FALSE(McpChild::is_error(colour));
  EXPECT_EQ(McpChild::text_of(colour), "captured\ndone in colour\n");
  Json printed = child_->call("fixture_print", {{"args", {"hello"}}});
  EXPECT_EQ(McpChild::text_of(printed), "hello\n");
  // A command reading standard input reads nothing and takes nothing from
  // the requests that follow it.
  child_->send_raw(
      R"({"jsonrpc":"2.0","id":"stdin","method":"tools/call","params":{"name":"fixture_echo-stdin"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
      "\n");
  Json echo = child_->read_message();
  EXPECT_EQ(echo["id"], "stdin");
  EXPECT_EQ(McpChild::text_of(echo["result"]), "Command executed successfully.");
  EXPECT_EQ(child_->read_message()["id"], "after");
  expect_clean_end();

  std::string raw = child_->raw_stdout();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  size_t start = 0;
  for (size_t nl; (nl = raw.find('\n', start)) != std::string::npos; start = nl + 1) {
    Json m = Json::parse(raw.substr(start, nl - start), nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << "not JSON: " << raw.substr(start, nl - start);
    EXPECT_EQ(m["jsonrpc"], "2.0");
    EXPECT_TRUE(m.contains("id"));
  }
}

TEST_F(McpServer, EndingTheProcessInsideACallIsAnErrorResult) {
  Json r = child_->call("fixture_exit", {{"args", {"4"}}});
  EXPECT_TRUE(McpChild::is_error(r));
  EXPECT_EQ(McpChild::text_of(r), "exit status 4\n{\"before\":\"exit\"}");
  Json thrown = child_->call("fixture_throw");
  EXPECT_TRUE(McpChild::is_error(thrown));
  EXPECT_EQ(McpChild::text_of(thrown), "fixture exception\nbefore the exception\n");
  Json failed = child_->call("fixture_fail");
  EXPECT_TRUE(McpChild::is_error(failed));
  EXPECT_EQ(McpChild::text_of(failed), "plain failure\noutput before the failure\n");
  // The server goes on.
  Json list = child_->request("tools/list");
  EXPECT_FALSE(list["result"]["tools"].empty());
  Json again = child_->call("fixture_print", {{"args", {"still here"}}});
  EXPECT_EQ(McpChild::text_of(again), "still here\n");
  expect_clean_end();
}

TEST_F(McpServer, CallsSentTogetherComeBackWholeAndInOrder) {
  child_->send_raw(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fixture_sleep","arguments":{"args":["300"]}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fixture_bytes","arguments":{"args":["600000"]}}})"
      "\n");
  Json first = child_->read_message();
  Json second = child_->read_message();
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(McpChild::text_of(first["result"]), "slept\n");
  EXPECT_EQ(second["id"], 2);
  const std::string big = McpChild::text_of(second["result"]);
  EXPECT_EQ(big.size(), 600000u);
  EXPECT_EQ(big.substr(0, 64), "a" + std::string(62, 'a') + "\n");
  EXPECT_EQ(big.substr(64, 2), "ba");
  expect_clean_end();
}

TEST_F(McpServer, DeeplyNestedRequestIsRefusedAndServingGoesOn) {
  const int depth = 200000;
  child_->send_raw(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(depth, '[') +
                   std::string(depth, ']') + "}}\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  Json refused = child_->read_message();
  EXPECT_EQ(refused["id"], 1);
  EXPECT_EQ(refused["error"]["code"], -32600);
  Json answered = child_->read_message();
  EXPECT_EQ(answered["id"], 2);
  EXPECT_EQ(answered["result"], Json::object());
  expect_clean_end();
}

TEST_F(McpServer, RequestsAlreadySentAreAnsweredAtEndOfInput) {
  child_->send_raw(
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fixture_sleep","arguments":{"args":["100"]}}})"
      "\n"
      "not json\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"no_such_tool"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  child_->close_stdin();
  EXPECT_EQ(child_->read_message()["id"], 1);
  EXPECT_EQ(McpChild::text_of(child_->read_message()["result"]), "slept\n");
  Json parse_error = child_->read_message();
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_EQ(parse_error["id"], nullptr);
  Json unknown = child_->read_message();
  EXPECT_EQ(unknown["id"], 3);
  EXPECT_EQ(unknown["error"]["code"], -32602);
  EXPECT_EQ(child_->read_message()["id"], 4);
  EXPECT_FALSE(child_->read_line(5s).has_value());
  EXPECT_EQ(child_->wait_exit(), 0) << child_->err();
}

TEST_F(McpServer, StopsOnSignalsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = std::make_unique<McpChild>(binary_);
    child->initialize();
    child->send_raw(
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"fixture_sleep","arguments":{"args":["20000"]}}})"
        "\n");
    std::this_thread::sleep_for(200ms);  // let the call start
    child->signal(sig);
    EXPECT_EQ(child->wait_exit(5s), 0) << "signal " << sig << "\n" << child->err();
    child->drain_stdout(5s);
    // Only the handshake's reply came out; the abandoned call left nothing.
    size_t lines = 0;
    for (char c : child->raw_stdout()) lines += c == '\n';
    EXPECT_EQ(lines, 1u) << child->raw_stdout();
  }
}

// Sends `count` tools/list requests at once; each reply is tens of KiB.
void send_lists(McpChild& child, int count) {
  std::string lists;
  for (int id = 10; id < 10 + count; ++id) {
    lists += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/list"})"
             "\n";
  }
  child.send_raw(lists);
}

// A client that sends requests and never reads: the replies fill the pipe
// and the worker waits in its write. A stop waits for the client only for
// the idle limit.
TEST_F(McpServer, StopsPromptlyWhileAReplyWaitsForAClientThatDoesNotRead) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = std::make_unique<McpChild>(
        binary_, std::vector<std::pair<std::string, std::string>>{{"RZ_STOP_IDLE_LIMIT_MS", "300"}});
    child->initialize();
    send_lists(*child, 4);
    ASSERT_TRUE(child->wait_stdout_full()) << "the replies never filled the pipe";
    child->signal(sig);
    EXPECT_EQ(child->wait_exit(5s), 0) << "signal " << sig << "\n" << child->err();
  }
}

// A client that has read part of the replies when the server is stopped,
// and reads on: the reply being written is finished, so what the client
// reads ends in a whole message. The idle limit is out of reach: only the
// client's reading may let the stop go on.
TEST_F(McpServer, AStopFinishesTheReplyTheClientIsReading) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = std::make_unique<McpChild>(
        binary_, std::vector<std::pair<std::string, std::string>>{{"RZ_STOP_IDLE_LIMIT_MS", "600000"}});
    child->initialize();
    send_lists(*child, 5);
    ASSERT_TRUE(child->wait_stdout_full()) << "the replies never filled the pipe";
    ASSERT_EQ(child->read_bytes(4096), 4096u);
    // Full again: the server has written 4 KiB past a pipe's worth, into the
    // middle of a later reply (each is tens of KiB), and waits for the client.
    ASSERT_TRUE(child->wait_stdout_full()) << "the replies never filled the pipe again";
    child->signal(sig);
    child->drain_stdout();
    EXPECT_EQ(child->wait_exit(), 0) << "signal " << sig << "\n" << child->err();

    const std::string& raw = child->raw_stdout();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '\n') << "ends in a partial line: ..."
                                << raw.substr(raw.size() - std::min<size_t>(raw.size(), 80));
    size_t start = 0, lists = 0;
    for (size_t nl; (nl = raw.find('\n', start)) != std::string::npos; start = nl + 1) {
      Json m = Json::parse(raw.substr(start, nl - start), nullptr, false);
      ASSERT_FALSE(m.is_discarded()) << "not JSON: " << raw.substr(start, 80) << "...";
      lists += m.contains("result") && m["result"].contains("tools");
    }
    EXPECT_GE(lists, 2u) << "the reply read first and the one being written";
  }
}

TEST(McpServerLogin, RefreshesATokenAboutToExpireBeforeACall) {
  fakes::FakeIdp idp;
  // No login yet when the server starts: the start itself refreshes nothing.
  McpChild child(env_or_fail("RZ_FIXTURE_BIN"), {{"TAVRI_AUTH_URL", idp.base_url()}});
  child.initialize();
  const std::string config = child.home() + "/.config/ruridez-evu/config.yaml";
  auto store_login = [&](long expires_in_seconds) {
    const long at = static_cast<long>(std::time(nullptr)) + expires_in_seconds;
    std::string doc =
        "global:\n  auth_method: user\n  refresh_token: r1\n  token: old\n  token_expires_at: " +
        std::to_string(at) + "\n";
    std::filesystem::create_directories(child.home() + "/.config/ruridez-evu");
    std::ofstream(config) << doc;
  };

  // Expiring within the minute: one refresh, before the command runs.
  store_login(30);
  idp.queue("token", fakes::FakeIdp::json(200, {{"access_token", "fresh"}, {"expires_in", 3600}}));
  EXPECT_EQ(McpChild::text_of(child.call("fixture_print", {{"args", {"x"}}})), "x\n");
  ASSERT_EQ(idp.requests("token").size(), 1u);
  EXPECT_EQ(idp.requests("token")[0].form["grant_type"], "refresh_token");
  EXPECT_THAT(read_file(config).value_or(""), HasSubstr("token: fresh"));

  // Now valid for an hour: no more requests.
  child.call("fixture_print");
  store_login(3600);
  child.call("fixture_print");
  EXPECT_EQ(idp.requests("token").size(), 1u);
  EXPECT_THAT(read_file(config).value_or(""), HasSubstr("token: old"));

  // Already expired: refreshed as well.
  store_login(-10);
  idp.queue("token", fakes::FakeIdp::json(200, {{"access_token", "fresher"}, {"expires_in", 3600}}));
  child.call("fixture_print");
  EXPECT_EQ(idp.requests("token").size(), 2u);
  EXPECT_THAT(idp.problems(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace rz::test
