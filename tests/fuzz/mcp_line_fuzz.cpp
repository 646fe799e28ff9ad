// One line of the MCP server's input: whatever it holds, the reply (when one
// is due) is one line of valid JSON, and nothing crashes or recurses without
// bound.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "shell/mcp/protocol.h"

using rz::shell::mcp::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rz::shell::mcp::Protocol* protocol = [] {
    auto* p = new rz::shell::mcp::Protocol(rz::shell::mcp::kServerName, rz::shell::mcp::kServerVersion);
    p->add_tool({"echo", "Echo the arguments", Json{{"type", "object"}}, [](const Json& args) {
                   return rz::shell::mcp::ToolResult{
                       args.dump(-1, ' ', false, Json::error_handler_t::replace), false};
                 }});
    return p;
  }();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto reply = protocol->reply_line(line);
  if (reply) {
    FUZZ_CHECK(!reply->empty() && reply->back() == '\n');
    FUZZ_CHECK(reply->find('\n') == reply->size() - 1);
    FUZZ_CHECK(Json::accept(*reply));
  }
  return 0;
}
