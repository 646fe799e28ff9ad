/*
 * Checks the MCP protocol layer one line at a time: each test feeds JSON-RPC text to a Protocol
 * holding two tools and inspects the parsed reply, or checks that none comes back. The cases cover
 * version negotiation, standard error codes and which id an error carries, notifications, exact id
 * echoing, nesting limits, tool listing and calls, argument validation, handler exceptions,
 * batches, and to_line's single-line output.
 */
#include "shell/mcp/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace rz::shell::mcp {
namespace {

using ::testing::HasSubstr;

// Fails the current test when the line gets no reply, and returns a null Json then, so the checks
// that follow fail instead of the test aborting.
Json reply_to(Protocol& p, std::string_view line) {
  auto r = p.handle_line(line);
  EXPECT_TRUE(r.has_value()) << line;
  return r.value_or(Json());
}

// A server with two tools: "echo" returns its arguments as JSON text,
// "fail" returns an error result.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts its runs, so tests can prove that no handler was reached when a message is refused.
    p.add_tool({"echo", "Echo the arguments", Json{{"type", "object"}}, [this](const Json& args) {
                  ++calls;
                  return ToolResult{args.dump(), false};
                }});
    p.add_tool({"fail", "Always fails", Json{{"type", "object"}}, [](const Json&) {
                  // The text has an embedded newline, which later checks expect to come back
                  // unchanged inside the result.
                  return ToolResult{"boom\noutput", true};
                }});
  }
  Protocol p{kServerName, kServerVersion};
  int calls = 0;
};

TEST_F(ProtocolTest, InitializeNegotiatesTheVersion) {
  struct Case {
    Json requested;
    std::string answered;
  };
  // Every supported version in the table is answered as sent; an unknown older or newer string, a
  // missing params, or a non-string value all fall back to the newest one listed.
  const Case cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2024-10-07", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {nullptr, "2025-11-25"},      {20250618, "2025-11-25"},
  };
  for (const Case& c : cases) {
    Json req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
    // The null case sends no params at all, which is a different input from a null
    // protocolVersion.
    if (!c.requested.is_null())
      req["params"] = {{"protocolVersion", c.requested}, {"capabilities", Json::object()}};
    Json r = reply_to(p, req.dump());
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.requested;
    EXPECT_EQ(r["result"]["serverInfo"], (Json{{"name", "tavri-cli-mcp"}, {"version", "1.0.0"}}));
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  }
}

TEST_F(ProtocolTest, MalformedMessagesGetStandardErrors) {
  struct Case {
    const char* line;
    int code;
    Json id;
  };
  // An error carries the request's id only when the message parsed as an object with a usable id;
  // unparsable text, a non-object, and a null, object or boolean id all answer with a null id.
  const Case cases[] = {
      {"not json", kParseError, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError, nullptr},
      {"[]", kInvalidRequest, nullptr},
      {"5", kInvalidRequest, nullptr},
      {R"("ping")", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, 1},
      {R"({"id":2,"method":"ping"})", kInvalidRequest, 2},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", kInvalidRequest, 3},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", kMethodNotFound, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})", kInvalidParams, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":3}})", kInvalidParams, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":[1]})", kInvalidParams, 8},
  };
  for (const Case& c : cases) {
    Json r = reply_to(p, c.line);
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.line;
    EXPECT_EQ(r["error"]["code"], c.code) << c.line;
    EXPECT_TRUE(r["error"]["message"].is_string()) << c.line;
    EXPECT_EQ(r["id"], c.id) << c.line;
    EXPECT_FALSE(r.contains("result")) << c.line;
  }
  // None of the refused tools/call cases reached a handler.
  EXPECT_EQ(calls, 0);
  // An unknown tool name is reported by name in the message, not just by its code.
  EXPECT_EQ(
      reply_to(
          p,
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})")["error"]["message"],
      "Unknown tool: nope");
}

TEST_F(ProtocolTest, NotificationsAndResponsesGetNoReply) {
  // Notifications of any method, including unknown ones, and responses carrying result or error
  // are consumed silently.
  const char* lines[] = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
      R"({"jsonrpc":"2.0","method":"notifications/whatever"})",
      // A request method without an id is not run: nobody could receive its result.
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})",
      R"({"jsonrpc":"2.0","id":9,"result":{}})",
      R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"x"}})",
  };
  for (const char* line : lines) EXPECT_FALSE(p.handle_line(line).has_value()) << line;
  EXPECT_EQ(calls, 0);
}

TEST_F(ProtocolTest, IdsAreEchoedExactly) {
  // Integers beyond 64 bits, fractions, the empty string and a string that looks like a number
  // must all come back with the same type and text.
  const char* ids[] = {"0",   "42",    "-7",         "9007199254740993", "18446744073709551615",
                       "1.5", R"("")", R"("req-1")", R"("42")"};
  for (const char* id : ids) {
    std::string line = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
    Json r = reply_to(p, line);
    EXPECT_EQ(r["id"].dump(), Json::parse(id).dump()) << id;
    EXPECT_EQ(r["result"], Json::object()) << id;
    // The id's text on the wire is the one sent.
    EXPECT_THAT(to_line(r), HasSubstr(std::string("\"id\":") + id)) << id;
  }
}

TEST_F(ProtocolTest, IntegerIdsWiderThan64BitsKeepTheirDigits) {
  for (const char* id : {"123456789012345678901234567890", "-99999999999999999999"}) {
    std::string line = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
    // The reply's keys come out sorted, and the line ends in one newline; the wide id appears
    // digit for digit rather than rounded to a double.
    EXPECT_EQ(p.reply_line(line), std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":{}})" + "\n");
    line = std::string(R"({"jsonrpc":"2.0","method":"nope","id":)") + id + "}";
    // Error replies keep the wide id too, not only successful ones.
    EXPECT_THAT(p.reply_line(line).value(), testing::StartsWith(std::string(R"({"id":)") + id + ",")) << id;
  }
  // In a batch, each member keeps its own.
  EXPECT_EQ(
      p.reply_line(R"([{"jsonrpc":"2.0","method":"ping","id":100000000000000000000000},)"
                   R"({"jsonrpc":"2.0","method":"ping","id":2}])"),
      R"([{"id":100000000000000000000000,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])"
      "\n");
}

TEST_F(ProtocolTest, DeepNestingIsRefusedForThatIdOnly) {
  // 200000 levels of nesting is far past the limit, and the refusal must still find the id at the
  // top of the message.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* name;
    std::string line;
    Json id;
  };
  // Even the notification and the bare array get an error reply here, with a null id, because the
  // nesting is refused before the message is classified.
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + deep + "}}", 1},
      {"initialize", R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"x":)" + deep + "}}", "i"},
      {"tools/call",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" + deep +
           "}}}",
       3},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"nope","params":)" + deep + "}", 4},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"x":)" + deep + "}}", nullptr},
      {"bare array", deep, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = reply_to(p, c.line);
    EXPECT_EQ(r["id"], c.id);
    EXPECT_EQ(r["error"]["code"], kInvalidRequest);
    EXPECT_EQ(r["error"]["message"], "Invalid Request: nested deeper than 512 levels");
  }
  EXPECT_EQ(calls, 0);
  // Nesting up to the limit is fine.
  const std::string ok = std::string(kMaxNesting - 3, '[') + std::string(kMaxNesting - 3, ']');
  Json r = reply_to(
      p, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" + ok +
             "}}}");
  EXPECT_EQ(r["result"]["content"][0]["text"], R"({"a":)" + ok + "}");
}

TEST_F(ProtocolTest, ToolsListShowsToolsInRegistrationOrder) {
  // Registering a name again replaces that tool where it stands: the count stays at 2 and "echo"
  // keeps the first place.
  p.add_tool({"echo", "Replaced", Json{{"type", "object"}, {"properties", Json::object()}},
              [](const Json&) { return ToolResult{}; }});
  Json r = reply_to(p, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(r["result"]["tools"].size(), 2u);
  EXPECT_EQ(r["result"]["tools"][0],
            (Json{{"name", "echo"},
                  {"description", "Replaced"},
                  {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}}));
  EXPECT_EQ(r["result"]["tools"][1]["name"], "fail");
  // The whole list goes in one page, so no cursor is returned.
  EXPECT_FALSE(r["result"].contains("nextCursor"));
}

TEST_F(ProtocolTest, ToolsCallReturnsTextOrErrorResults) {
  Json ok = reply_to(
      p, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})");
  // A successful call wraps the handler's text in a single content item of type "text".
  EXPECT_EQ(ok["result"], (Json{{"content", {{{"type", "text"}, {"text", R"({"a":1})"}}}}}));

  // Missing arguments reach the handler as a null Json, which dumps as "null".
  Json no_args = reply_to(p, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(no_args["result"]["content"][0]["text"], "null");

  // A tool's own failure is a normal result flagged isError, not a JSON-RPC error.
  Json failed = reply_to(p, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"fail"}})");
  EXPECT_FALSE(failed.contains("error"));
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "boom\noutput");
}

TEST_F(ProtocolTest, RefusedArgumentsAreInvalidParamsAndTheHandlerNeverRuns) {
  // The fifth member is a check run on the arguments before the handler; a returned message
  // refuses the call.
  p.add_tool({"checked", "", Json::object(),
              [this](const Json&) {
                ++calls;
                return ToolResult{"ran", false};
              },
              [](const Json& args) -> std::optional<std::string> {
                if (args.is_object() && args.contains("bad")) return "argument \"bad\" is refused";
                return std::nullopt;
              }});
  Json refused = reply_to(
      p,
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"checked","arguments":{"bad":1}}})");
  EXPECT_EQ(refused["id"], 7);
  EXPECT_EQ(refused["error"]["code"], kInvalidParams);
  // The check's message follows the "Invalid params: " prefix, and the error carries the request's
  // id.
  EXPECT_EQ(refused["error"]["message"], "Invalid params: argument \"bad\" is refused");
  EXPECT_EQ(calls, 0);
  Json ran = reply_to(
      p,
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"checked","arguments":{"good":1}}})");
  EXPECT_EQ(ran["result"]["content"][0]["text"], "ran");
  EXPECT_EQ(calls, 1);
}

TEST_F(ProtocolTest, AThrowingHandlerIsAnInternalErrorNotACrash) {
  // The exception must become an error reply, and the second request shows the protocol still
  // answers afterwards.
  p.add_tool(
      {"throws", "", Json::object(), [](const Json&) -> ToolResult { throw std::runtime_error("bad"); }});
  Json r = reply_to(p, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"throws"}})");
  EXPECT_EQ(r["error"]["code"], kInternalError);
  EXPECT_EQ(reply_to(p, R"({"jsonrpc":"2.0","id":2,"method":"ping"})")["result"], Json::object());
}

TEST_F(ProtocolTest, BatchesAnswerTheirRequestsOnly) {
  // A batch gets one array holding only the replies to requests, in the same order; the
  // notification in the middle adds nothing.
  Json r = reply_to(p, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                       R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                       R"({"jsonrpc":"2.0","id":2,"method":"nope"}])");
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[1]["error"]["code"], kMethodNotFound);
  // A batch that holds only notifications gets no reply at all, not an empty array.
  EXPECT_FALSE(p.handle_line(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])").has_value());
}

TEST(ToLine, IsOneLineAndSurvivesInvalidUtf8) {
  // Two invalid UTF-8 bytes sit between valid text, and the embedded newline must be escaped.
  Json m{{"text", std::string("a\nb\xff\xfe") + "c"}};
  std::string line = to_line(m);
  // The only raw newline is the terminating one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Each invalid byte is replaced by the same three-byte sequence instead of making the output
  // step fail, and the rest of the text survives.
  EXPECT_EQ(Json::parse(line)["text"],
            "a\nb\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
}

}  // namespace
}  // namespace rz::shell::mcp
