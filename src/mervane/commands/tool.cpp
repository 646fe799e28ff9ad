// The tool group: the tools the workflow service offers to scripts.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/flag.h"
#include "mervane/commands/commands.h"
#include "mervane/format.h"

namespace rz::mervane {
namespace {

// The byte limit handed to truncate for the DESCRIPTION cell; the tests show a 60-byte description
// as its first 47 bytes plus "..." (50 bytes) and a 50-byte one kept whole.
constexpr size_t kDescriptionBytes = 50;

struct ToolListOptions {  // only what the command line said; rebuilt every run
  int32_t page_size = 0;  // --page-size
};

// Makes one ListTools call with a fresh context from the client. Only the page size goes into the
// request, a non-OK status becomes an error, and any next-page token in the reply is left unused.
Result<pb::ListToolsResponse> list_tools(Client& c, const ToolListOptions& o) {
  pb::ListToolsRequest req;
  req.set_page_size(o.page_size);
  pb::ListToolsResponse resp;
  grpc::Status st = c.mervane().ListTools(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// A tool's inputs in reply order, a required one marked "name*".
std::string tool_inputs(const pb::Tool& t) {
  std::string out;
  for (const pb::ToolParam& in : t.inputs()) {
    // The separator goes in only before the second and later names, so a tool with no inputs gives
    // an empty cell.
    if (!out.empty()) out += ", ";
    out += in.name();
    if (in.required()) out += '*';
  }
  return out;
}

std::vector<std::vector<std::string>> tool_rows(const pb::ListToolsResponse& reply) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(reply.tools_size());
  for (const pb::Tool& t : reply.tools()) {
    // The cells follow the header order given in run_tool_list, and the rows keep reply order.
    rows.push_back({t.name(), t.version(), truncate(t.description(), kDescriptionBytes), tool_inputs(t)});
  }
  return rows;
}

Status run_tool_list(Tree& tree, const ToolListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = list_tools(**client, o);
  if (!resp) return p.output_error(resp.error());
  // Only the first page is shown.
  if (resp->tools().empty()) {
    p.output_raw("No tools found.\n");
    return {};
  }
  p.table({"NAME", "VERSION", "DESCRIPTION", "INPUTS"}, tool_rows(*resp));
  return {};
}

void add_tool_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List available tools"));
  cmd.args = cli::arbitrary_args();
  const cli::Flag& page_size = cmd.flags().add_int32("page-size", 0, 0, "max number of results");
  // The flag is read when the command runs, so it holds the parsed value; with no --page-size it
  // is 0.
  cmd.run = [tree, &page_size](cli::Command&, const cli::Args&) {
    return run_tool_list(*tree, {.page_size = static_cast<int32_t>(page_size.as_int())});
  };
}

}  // namespace

std::unique_ptr<cli::Command> tool_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("tool", "Manage tools");
  group->long_help = "List available tools in the registry.";
  group->add_later([tree](cli::Command& g) { add_tool_list(g, tree); });
  return group;
}

}  // namespace rz::mervane
