// The script group: create, get, list and delete workflow scripts.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/flag.h"
#include "cli/value_text.h"
#include "mervane/commands/commands.h"
#include "mervane/format.h"

namespace rz::mervane {
namespace {

// Built fresh from the parsed command line on every run. The name is the single positional
// argument, which exact_args(1) guarantees. The description is empty when --description is absent.
// The tags are empty when --tags is absent or empty, and then the request carries no tags at all.
struct ScriptCreateOptions {      // only what the command line said; rebuilt every run
  std::string name;               // <name>
  std::string description;        // --description
  std::vector<std::string> tags;  // --tags, split
};

struct ScriptNameOptions {  // get, delete
  std::string name;         // <name>
};

// A page_size of 0 means --page-size was not given, and that zero is sent unchanged. The tags go
// to the server as a filter, not applied here.
struct ScriptListOptions {
  std::vector<std::string> tags;  // --tags, split
  int32_t page_size = 0;          // --page-size
};

// The calls: no flags, no printing.

Result<pb::CreateScriptResponse> create_script(Client& c, const ScriptCreateOptions& o) {
  // Each of the four call helpers works the same way: build the request from the options, make one
  // unary call with a fresh context from the client, and pass a failed gRPC status through
  // rpc::status_error. On success the reply comes back whole. Nothing here prints or reads flags.
  pb::CreateScriptRequest req;
  req.set_name(o.name);
  req.set_description(o.description);
  // Tags are copied in order with empty pieces kept, so "a,,b" sends three tags, the middle one
  // empty.
  for (const std::string& tag : o.tags) req.add_tags(tag);
  pb::CreateScriptResponse resp;
  grpc::Status st = c.mervane().CreateScript(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::Script> get_script(Client& c, const ScriptNameOptions& o) {
  pb::GetScriptRequest req;
  req.set_name(o.name);
  pb::Script resp;
  grpc::Status st = c.mervane().GetScript(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::ListScriptsResponse> list_scripts(Client& c, const ScriptListOptions& o) {
  pb::ListScriptsRequest req;
  // Zero goes out as zero; in the tests, an all-default request serialises as {}.
  req.set_page_size(o.page_size);
  for (const std::string& tag : o.tags) req.add_tags(tag);
  pb::ListScriptsResponse resp;
  grpc::Status st = c.mervane().ListScripts(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::DeleteScriptResponse> delete_script(Client& c, const ScriptNameOptions& o) {
  pb::DeleteScriptRequest req;
  req.set_name(o.name);
  pb::DeleteScriptResponse resp;
  grpc::Status st = c.mervane().DeleteScript(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// One script as `script get` shows it. JSON leaves out an empty description
// and empty tags; YAML writes every field (no tags as []).
Value script_output(const pb::Script& s) {
  // An empty list here is what Omit::WhenEmpty drops from JSON.
  Value tags = Value::list();
  for (const std::string& t : s.tags()) tags.push_back(t);
  // The second name of each entry is the JSON key. YAML, per the tests, writes the first name
  // lower-cased, so "ActiveVersion" becomes activeversion. A zero timestamp renders as "-" and an
  // unmapped draft status as unknown. Any reply field not listed here, such as a status or labels,
  // never reaches the output.
  return Value::record({
      {"Name", "name", s.name()},
      {"Description", "description", s.description(), Omit::WhenEmpty},
      {"Tags", "tags", std::move(tags), Omit::WhenEmpty},
      {"ActiveVersion", "active_version", s.active_version()},
      {"LatestVersion", "latest_version", s.latest_version()},
      {"DraftStatus", "draft_status", script_version_status_string(s.draft_status())},
      {"CreatedAt", "created_at", format_timestamp(s.created_at_ms())},
      {"UpdatedAt", "updated_at", format_timestamp(s.updated_at_ms())},
  });
}

std::vector<std::vector<std::string>> script_rows(const pb::ListScriptsResponse& reply) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(reply.scripts_size());
  for (const pb::Script& s : reply.scripts()) {
    // The columns must stay in the order of the header in run_script_list. A script with no active
    // version shows "v0", because an unset proto int reads as 0.
    rows.push_back({s.name(), "v" + std::to_string(s.active_version()),
                    script_version_status_string(s.draft_status()), format_timestamp(s.created_at_ms())});
  }
  return rows;
}

Status run_script_create(Tree& tree, const ScriptCreateOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  // The client is made before anything else. If that fails, no call is made and only the error is
  // printed.
  if (!client) return p.output_error(client.error());
  auto resp = create_script(**client, o);
  if (!resp) return p.output_error(resp.error());
  // The message uses the name from the reply, not the argument. Quoting escapes quotes,
  // backslashes and control characters, and a reply without a creation time prints "-".
  return p.success("Script " + cli::value_text::quote(resp->name()) + " created at " +
                   format_timestamp(resp->created_at_ms()));
}

Status run_script_get(Tree& tree, const ScriptNameOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_script(**client, o);
  if (!resp) return p.output_error(resp.error());
  return p.output_data(script_output(*resp));
}

Status run_script_list(Tree& tree, const ScriptListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = list_scripts(**client, o);
  if (!resp) return p.output_error(resp.error());
  // Only the first page is shown.
  if (resp->scripts().empty()) {
    // An empty first page prints this plain line in every output format, with no envelope, and
    // still counts as success.
    p.output_raw("No scripts found.\n");
    return {};
  }
  p.table({"NAME", "VERSION", "DRAFT STATUS", "CREATED"}, script_rows(*resp));
  return {};
}

Status run_script_delete(Tree& tree, const ScriptNameOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The delete reply's content is never read. The message quotes the argument exactly as typed.
  if (auto resp = delete_script(**client, o); !resp) return p.output_error(resp.error());
  return p.success("Script " + cli::value_text::quote(o.name) + " deleted");
}

void add_script_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create <name>", "Create a new script"));
  // With exact_args(1), the command library rejects zero or two arguments before run is reached,
  // with exit status 1 and no call made.
  cmd.args = cli::exact_args(1);
  const cli::Flag& description = cmd.flags().add_string("description", 0, "", "script description");
  const cli::Flag& tags = cmd.flags().add_string("tags", 0, "", "comma-separated tags");
  // The flags are read when the command runs, not when it is declared. split_tags trims each
  // comma-separated piece, so "a, b ,c" becomes a, b and c.
  cmd.run = [tree, &description, &tags](cli::Command&, const cli::Args& args) {
    return run_script_create(
        *tree,
        {.name = args[0], .description = description.as_string(), .tags = split_tags(tags.as_string())});
  };
}

void add_script_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get <name>", "Get script details"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_script_get(*tree, {.name = args[0]}); };
}

void add_script_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List scripts"));
  // Positional arguments are accepted and ignored; only the flags shape the request.
  cmd.args = cli::arbitrary_args();
  const cli::Flag& tags = cmd.flags().add_string("tags", 0, "", "filter by comma-separated tags");
  const cli::Flag& page_size = cmd.flags().add_int32("page-size", 0, 0, "max number of results");
  cmd.run = [tree, &tags, &page_size](cli::Command&, const cli::Args&) {
    return run_script_list(
        *tree, {.tags = split_tags(tags.as_string()), .page_size = static_cast<int32_t>(page_size.as_int())});
  };
}

void add_script_delete(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("delete <name>", "Delete a script and all its versions"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_script_delete(*tree, {.name = args[0]});
  };
}

}  // namespace

std::unique_ptr<cli::Command> script_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("script", "Manage scripts");
  group->long_help = "Create, list, get, and delete workflow scripts.";
  // The subcommands are attached by a callback given to add_later rather than right away. Each one
  // receives the same tree pointer.
  group->add_later([tree](cli::Command& g) {
    add_script_create(g, tree);
    add_script_get(g, tree);
    add_script_list(g, tree);
    add_script_delete(g, tree);
  });
  return group;
}

}  // namespace rz::mervane
