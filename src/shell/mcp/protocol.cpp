#include "shell/mcp/protocol.h"

#include <utility>

namespace rz::shell::mcp {
namespace {

// A request that cannot be answered with a result.
struct RpcError {
  int code;
  std::string message;
};

Json error_reply(const Json& id, int code, std::string message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

Json result_reply(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

std::string negotiate_version(const Json& requested) {
  if (requested.is_string()) {
    for (const char* v : kProtocolVersions) {
      if (requested.get_ref<const std::string&>() == v) return v;
    }
  }
  return kLatestProtocolVersion;
}

std::string to_line(const Json& message) {
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

Json parse_error_reply() { return error_reply(nullptr, kParseError, "Parse error"); }

bool is_valid_id(const Json& id) { return id.is_string() || id.is_number(); }

Protocol::Protocol(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

void Protocol::add_tool(Tool tool) {
  auto it = by_name_.find(tool.name);
  if (it != by_name_.end()) {
    tools_[it->second] = std::move(tool);
    return;
  }
  by_name_.emplace(tool.name, tools_.size());
  tools_.push_back(std::move(tool));
}

std::optional<Json> Protocol::handle_line(std::string_view line) {
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return parse_error_reply();
  return handle(message);
}

std::optional<Json> Protocol::handle(const Json& message) {
  if (!message.is_array()) return handle_one(message);
  // A batch: one reply array holding the replies that are due, none when
  // every member was a notification.
  if (message.empty()) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  Json replies = Json::array();
  for (const Json& m : message) {
    if (auto reply = handle_one(m)) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return std::nullopt;
  return replies;
}

std::optional<Json> Protocol::handle_one(const Json& message) {
  if (!message.is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  if (has_id && !is_valid_id(*id_it)) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  const Json id = has_id ? *id_it : Json(nullptr);

  auto method_it = message.find("method");
  if (method_it == message.end()) {
    // A response to a request of ours; we send none, so there is nothing to match it with.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return error_reply(id, kInvalidRequest, "Invalid Request");
  }
  auto version_it = message.find("jsonrpc");
  if (version_it == message.end() || *version_it != "2.0" || !method_it->is_string()) {
    return error_reply(id, kInvalidRequest, "Invalid Request");
  }
  const std::string& method = method_it->get_ref<const std::string&>();

  // Notifications get no reply. A request method sent as a notification is
  // ignored rather than run: a tool call whose result nobody can receive
  // must not change anything.
  if (!has_id) return std::nullopt;

  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
    if (!p->is_object()) return error_reply(id, kInvalidParams, "Invalid params: params must be an object");
    params = *p;
  }
  try {
    return result_reply(id, dispatch_request(method, params));
  } catch (const RpcError& e) {
    return error_reply(id, e.code, e.message);
  } catch (const std::exception& e) {
    return error_reply(id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

Json Protocol::dispatch_request(const std::string& method, const Json& params) {
  if (method == "initialize") {
    Json requested = params.contains("protocolVersion") ? params["protocolVersion"] : Json(nullptr);
    return Json{{"protocolVersion", negotiate_version(requested)},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", name_}, {"version", version_}}}};
  }
  if (method == "ping") return Json::object();
  if (method == "tools/list") {
    // The list is small and fixed for the server's life: one page, no cursor.
    Json list = Json::array();
    for (const Tool& t : tools_) {
      list.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
    }
    return Json{{"tools", std::move(list)}};
  }
  if (method == "tools/call") return call_tool(params);
  throw RpcError{kMethodNotFound, "Method not found: " + method};
}

Json Protocol::call_tool(const Json& params) {
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    throw RpcError{kInvalidParams, "Invalid params: tool name missing"};
  }
  const std::string& name = name_it->get_ref<const std::string&>();
  auto tool = by_name_.find(name);
  if (tool == by_name_.end()) throw RpcError{kInvalidParams, "Unknown tool: " + name};
  Json arguments = params.contains("arguments") ? params["arguments"] : Json(nullptr);

  ToolResult r = tools_[tool->second].handler(arguments);
  Json result{{"content", Json::array({{{"type", "text"}, {"text", std::move(r.text)}}})}};
  if (r.is_error) result["isError"] = true;
  return result;
}

}  // namespace rz::shell::mcp
