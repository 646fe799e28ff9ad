#pragma once
// The MCP server's message layer: JSON-RPC 2.0 requests in, replies out,
// independent of how messages travel and of the command tree. It answers
// initialize (with version negotiation), ping, tools/list and tools/call,
// accepts the initialized and cancelled notifications, and reports malformed
// messages with the standard JSON-RPC error codes. A tool's own failure is a
// tool result with isError set, never a protocol error.
//
// Not thread-safe: the server hands it one message at a time.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::shell::mcp {

using Json = nlohmann::json;

inline constexpr const char* kServerName = "tavri-cli-mcp";
inline constexpr const char* kServerVersion = "1.0.0";
// Protocol versions we speak; the last is the newest and our answer to a
// client that asks for one we do not know.
inline constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
inline constexpr const char* kLatestProtocolVersion = "2025-11-25";

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct ToolResult {
  std::string text;
  bool is_error = false;
};

// Runs one call of a tool with the call's "arguments" (null when the call
// gave none). Must not throw; a failure is a result with is_error set.
using ToolHandler = std::function<ToolResult(const Json& arguments)>;

// Checks a call's "arguments" before the handler runs: a text is the reason
// to refuse the call with an Invalid Params error, nothing lets it run.
using ArgumentCheck = std::function<std::optional<std::string>(const Json& arguments)>;

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  ToolHandler handler;
  ArgumentCheck check_arguments;  // optional
};

// The version the server answers to a client's requested protocolVersion:
// the requested one when we speak it, else the newest.
std::string negotiate_version(const Json& requested);

// Deepest nesting of arrays and objects a message may have. Replies and
// tool arguments are copied and written recursively; anything deeper is
// refused at parse time.
inline constexpr size_t kMaxNesting = 512;

// One message as read from a line.
struct Incoming {
  enum class State { Ok, NotJson, TooDeep };
  State state = State::Ok;
  // The message; when TooDeep, without its values nested beyond kMaxNesting
  // (so its id can still be answered).
  Json message;
  // The literal text of integer request ids too large for 64 bits, which
  // Json holds only as doubles: replies echo the id as it was sent.
  std::vector<std::string> wide_ids;
};

// Parses one line without recursion, however deep it nests. Never throws.
Incoming read_message(std::string_view line);

// One line of the wire format: compact JSON, invalid UTF-8 in strings
// replaced by U+FFFD (command output is not always valid UTF-8), and a
// closing newline. JSON escapes newlines inside strings, so a message is
// always exactly one line. A reply (or batch member) whose id is a double
// equal to one of `wide_ids` is written with that literal as its id.
std::string to_line(const Json& message, const std::vector<std::string>& wide_ids = {});

// The reply to input that is not JSON.
Json parse_error_reply();

class Protocol {
 public:
  Protocol(std::string name, std::string version);

  // Registers a tool; tools/list shows them in registration order. A second
  // tool of the same name replaces the first.
  void add_tool(Tool tool);
  const std::vector<Tool>& tools() const { return tools_; }

  // Handles one parsed message (an object, or a batch array) and returns
  // the reply, or nothing when none is due (notifications, responses).
  std::optional<Json> handle(const Json& message);

  // Handles a message as read; a line that is not JSON gets the parse-error
  // reply, one nested too deep an Invalid Request error for its id.
  std::optional<Json> handle(const Incoming& in);

  // Parses one line and handles it (see handle(const Incoming&)).
  std::optional<Json> handle_line(std::string_view line);

  // Parses one line, handles it and returns the reply as a line of the wire
  // format (to_line), or nothing when none is due.
  std::optional<std::string> reply_line(std::string_view line);

 private:
  std::optional<Json> handle_one(const Json& message);
  Json dispatch_request(const std::string& method, const Json& params);
  Json call_tool(const Json& params);

  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
  std::map<std::string, size_t, std::less<>> by_name_;
};

// True when `id` is a valid JSON-RPC request id (a string or a number).
bool is_valid_id(const Json& id);

}  // namespace rz::shell::mcp
