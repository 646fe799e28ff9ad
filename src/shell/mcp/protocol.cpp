/*
 * Turns one line of JSON-RPC into at most one reply line. read_message feeds the parser's events
 * to MessageBuilder, which builds the message into an Incoming and records two things there: a
 * value nested too deep, and the literal text of integer ids too wide for 64 bits.
 * Protocol::handle first answers those states, then passes each message of a batch to handle_one,
 * which checks the envelope and hands requests to dispatch_request and call_tool. RpcError and
 * other exceptions thrown there become error replies. to_line writes the reply, putting the
 * literal wide ids back through line_of.
 */
#include "shell/mcp/protocol.h"

#include <cstdlib>
#include <utility>

namespace rz::shell::mcp {
namespace {

// A request that cannot be answered with a result.
struct RpcError {
  // Thrown by dispatch_request and call_tool and caught in handle_one, which answers it as an
  // error reply for the request's id.
  int code;
  std::string message;
};

// `id` is null when the request's id is missing, invalid or unknown.
Json error_reply(const Json& id, int code, std::string message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

Json result_reply(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

// A non-string request (null when initialize gave no protocolVersion) gets the newest version. For
// example, "2025-03-26" is answered as is, while "1999" gets "2025-11-25".
std::string negotiate_version(const Json& requested) {
  if (requested.is_string()) {
    for (const char* v : kProtocolVersions) {
      if (requested.get_ref<const std::string&>() == v) return v;
    }
  }
  return kLatestProtocolVersion;
}

namespace {

// An optional leading minus and then digits only: "-12" passes, while "1.0", "1e3" and "-" do not.
// This tells an integer that the parser could only hold as a double from a real fraction.
bool is_integer_literal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Builds the document from parser events, the way Json::parse does, but
// skips (and notes) values nested beyond kMaxNesting and keeps the literal
// text of integer ids that do not fit 64 bits.
class MessageBuilder {
 public:
  explicit MessageBuilder(Incoming& in) : in_(in) {}

  bool null() { return put_value(Json(nullptr)); }
  bool boolean(bool v) { return put_value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put_value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put_value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& literal) {
    // The record is kept only for the "id" member of the message itself or of a batch member,
    // never for an "id" found inside params.
    if (skipped_ == 0 && at_message_level() && key_ == "id" && is_integer_literal(literal)) {
      in_.wide_ids.push_back(literal);
    }
    return put_value(Json(v));
  }
  bool string(std::string& v) { return put_value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put_value(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  // Inside a skipped value, keys are dropped, as nothing is put there.
  bool key(std::string& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Returning false stops sax_parse, and read_message then marks the line NotJson.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Directly inside a message: the top-level object, or an object of a batch.
  // (Only consulted for a value about to be put, so skipped_ is 0.)
  bool at_message_level() const {
    // Two open containers count as message level only when the outer one is a batch array.
    return !open_.empty() && open_.back()->is_object() &&
           (open_.size() == 1 || (open_.size() == 2 && in_.message.is_array()));
  }

  // The first value becomes the whole message. In an object, a repeated key keeps its last value.
  Json* put(Json value) {
    if (open_.empty()) {
      in_.message = std::move(value);
      return &in_.message;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put_value(Json value) {
    if (skipped_ == 0) put(std::move(value));
    return true;
  }

  // Once kMaxNesting containers are open, this one and everything inside it is skipped, with
  // skipped_ counting the depth. For example, the 513th nested "[" sets skipped_ to 1, and its "]"
  // brings it back to 0, so parsing goes on in the parent.
  bool open(Json container) {
    if (skipped_ > 0 || open_.size() >= kMaxNesting) {
      ++skipped_;
      in_.state = Incoming::State::TooDeep;
      return true;
    }
    // Pointers stay valid: a container gets no new member while a child of
    // it is open.
    open_.push_back(put(std::move(container)));
    return true;
  }

  // Closes inside a skipped value only unwind skipped_, so open_ still matches the containers
  // actually built.
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else if (!open_.empty()) {
      open_.pop_back();
    }
    return true;
  }

  Incoming& in_;
  std::vector<Json*> open_;
  std::string key_;
  size_t skipped_ = 0;  // depth inside a value that is being skipped
};

// The id of a reply written as `literal` when it stands for it.
std::string line_of(const Json& reply, const std::vector<std::string>& wide_ids) {
  // Compact output with no indent, non-ASCII characters kept, and invalid UTF-8 replaced.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  if (!wide_ids.empty() && reply.is_object()) {
    auto id = reply.find("id");
    // The first literal whose strtod value equals the double id is the one written.
    if (id != reply.end() && id->is_number_float()) {
      for (const std::string& literal : wide_ids) {
        if (std::strtod(literal.c_str(), nullptr) != id->get<double>()) continue;
        Json rest = reply;
        rest.erase("id");
        std::string body = dump(rest);
        // The id goes first and the rest of the reply follows without its opening brace. For
        // example, with the literal 100000000000000000000, {"id":1e20,"result":{}} becomes
        // {"id":100000000000000000000,"result":{}}. An otherwise empty rest dumps as "{}", leaving
        // just "}".
        return "{\"id\":" + literal + (rest.empty() ? "" : ",") + body.substr(1);
      }
    }
  }
  // A batch reply is written member by member, so each member gets its own wide id.
  if (!wide_ids.empty() && reply.is_array()) {
    std::string out = "[";
    for (const Json& member : reply) {
      if (out.size() > 1) out.push_back(',');
      out += line_of(member, wide_ids);
    }
    return out + "]";
  }
  return dump(reply);
}

}  // namespace

// On a parse failure, the half-built message and any recorded ids are dropped, so handle sees only
// the NotJson state.
Incoming read_message(std::string_view line) {
  Incoming in;
  MessageBuilder builder(in);
  if (!Json::sax_parse(line, &builder)) {
    in.state = Incoming::State::NotJson;
    in.message = Json();
    in.wide_ids.clear();
  }
  return in;
}

std::string to_line(const Json& message, const std::vector<std::string>& wide_ids) {
  std::string line = line_of(message, wide_ids);
  line.push_back('\n');
  return line;
}

// No id is known for input that is not JSON, so the reply's id is null.
Json parse_error_reply() { return error_reply(nullptr, kParseError, "Parse error"); }

bool is_valid_id(const Json& id) { return id.is_string() || id.is_number(); }

Protocol::Protocol(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

// A replacement takes over the first tool's slot, keeping its place in tools/list.
void Protocol::add_tool(Tool tool) {
  auto it = by_name_.find(tool.name);
  if (it != by_name_.end()) {
    tools_[it->second] = std::move(tool);
    return;
  }
  by_name_.emplace(tool.name, tools_.size());
  tools_.push_back(std::move(tool));
}

// The id is taken only from a top-level object, so a batch nested too deep is answered with a null
// id.
std::optional<Json> Protocol::handle(const Incoming& in) {
  switch (in.state) {
    case Incoming::State::NotJson:
      return parse_error_reply();
    case Incoming::State::TooDeep: {
      const Json* id = nullptr;
      if (in.message.is_object()) {
        if (auto it = in.message.find("id"); it != in.message.end() && is_valid_id(*it)) id = &*it;
      }
      return error_reply(id ? *id : Json(nullptr), kInvalidRequest,
                         "Invalid Request: nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    case Incoming::State::Ok:
      break;
  }
  return handle(in.message);
}

std::optional<Json> Protocol::handle_line(std::string_view line) { return handle(read_message(line)); }

std::optional<std::string> Protocol::reply_line(std::string_view line) {
  Incoming in = read_message(line);
  auto reply = handle(in);
  if (!reply) return std::nullopt;
  return to_line(*reply, in.wide_ids);
}

// Replies keep the order of the batch members. An empty array is a single Invalid Request error,
// not an empty batch reply.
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

// The checks run in order: the message must be an object, then any id must have a valid type, a
// method must be present, jsonrpc must be "2.0", and the method must be a string. An id of the
// wrong type is answered with a null id.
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

  // Missing or null params count as an empty object. An array is refused, even though JSON-RPC
  // allows by-position params.
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
    if (!p->is_object()) return error_reply(id, kInvalidParams, "Invalid params: params must be an object");
    params = *p;
  }
  // Any other exception from a tool path is reported with its what() text as an Internal error.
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
    // Reading params["protocolVersion"] on the const object is done only after contains() has
    // confirmed the key.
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
  // Missing arguments reach the check and the handler as null.
  Json arguments = params.contains("arguments") ? params["arguments"] : Json(nullptr);
  const Tool& t = tools_[tool->second];
  if (t.check_arguments) {
    // The check's text becomes the Invalid params message, and the handler does not run.
    if (auto refused = t.check_arguments(arguments))
      throw RpcError{kInvalidParams, "Invalid params: " + *refused};
  }

  ToolResult r = t.handler(arguments);
  // The handler's text becomes the single text item of content. isError appears only when the
  // handler reports a failure.
  Json result{{"content", Json::array({{{"type", "text"}, {"text", std::move(r.text)}}})}};
  if (r.is_error) result["isError"] = true;
  return result;
}

}  // namespace rz::shell::mcp
