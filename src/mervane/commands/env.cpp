/*
 * Implements the five "env" subcommands (set, get, list, delete, import). Each has a small
 * function that fills one protobuf request, makes one blocking call on the client's mervane stub
 * with a fresh context, and turns a non-OK gRPC status into an error result. Each also has a run_*
 * function that takes a Printer and a client from the Tree, reports any failure through
 * output_error, and otherwise prints data or a success line. The add_env_* functions wrap each
 * run_* in a cli::Command whose lambda holds a copy of the TreePtr, and env_command attaches them
 * all through add_later.
 */
#include <map>
#include <string>

#include "cli/value_text.h"
#include "mervane/commands/commands.h"
#include "mervane/envfile.h"

namespace rz::mervane {
namespace {

struct EnvSetOptions {  // only what the command line said; rebuilt every run
  std::string key;
  std::string value;  // as the shell passed it, blanks and all
};

// ---- set ----

Result<pb::SetEnvVarResponse> set_env_var(Client& c, const EnvSetOptions& o) {
  // Key and value go to the service exactly as given; nothing is trimmed or checked here, so a
  // value with blanks such as "a b" arrives whole.
  pb::SetEnvVarRequest req;
  req.set_key(o.key);
  req.set_value(o.value);
  pb::SetEnvVarResponse resp;
  // The context returned by new_context() is a temporary that lives until the end of this
  // statement, so it outlives the blocking call; every call gets its own.
  grpc::Status st = c.mervane().SetEnvVar(c.new_context().get(), req, &resp);
  // The tests show this error printed as "Error: <message>" with the gRPC code as exit status, for
  // example 5 for NOT_FOUND.
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// A failure to create the client is reported through the same output_error path as a failed call,
// before any request is sent.
Status run_env_set(Tree& tree, const EnvSetOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The reply is only checked for success and never read, and the success line quotes only the
  // key, so the value is never printed.
  if (auto resp = set_env_var(**client, o); !resp) return p.output_error(resp.error());
  return p.success("Environment variable " + cli::value_text::quote(o.key) + " set");
}

// ---- get ----

Result<pb::GetEnvVarResponse> get_env_var(Client& c, const std::string& key) {
  pb::GetEnvVarRequest req;
  req.set_key(key);
  pb::GetEnvVarResponse resp;
  grpc::Status st = c.mervane().GetEnvVar(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_env_get(Tree& tree, const std::string& key) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_env_var(**client, key);
  if (!resp) return p.output_error(resp.error());
  // The reply's own key and value are printed as a two-entry map, not the key that was asked for;
  // with no -o flag the tests show this as a JSON envelope.
  return p.output_data(Value::map({{"key", resp->key()}, {"value", resp->value()}}));
}

// ---- list ----

Result<pb::ListEnvVarsResponse> list_env_vars(Client& c) {
  pb::ListEnvVarsResponse resp;
  grpc::Status st = c.mervane().ListEnvVars(c.new_context().get(), pb::ListEnvVarsRequest(), &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Rows keep the order of the reply and are not sorted; an entry with no value shows an empty cell.
Status run_env_list(Tree& tree) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = list_env_vars(**client);
  if (!resp) return p.output_error(resp.error());
  if (resp->vars().empty()) {
    // Written raw, outside the output format, so even "-o json" prints this plain line for an
    // empty list.
    p.output_raw("No environment variables set.\n");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const pb::EnvVarEntry& v : resp->vars()) rows.push_back({v.key(), v.value()});
  // In JSON mode the tests show the same rows as an array of objects with "key" and "value".
  p.table({"KEY", "VALUE"}, rows);
  return {};
}

// ---- delete ----

Result<pb::DeleteEnvVarResponse> delete_env_var(Client& c, const std::string& key) {
  pb::DeleteEnvVarRequest req;
  req.set_key(key);
  pb::DeleteEnvVarResponse resp;
  grpc::Status st = c.mervane().DeleteEnvVar(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_env_delete(Tree& tree, const std::string& key) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  if (auto resp = delete_env_var(**client, key); !resp) return p.output_error(resp.error());
  return p.success("Environment variable " + cli::value_text::quote(key) + " deleted");
}

// ---- import ----

Result<pb::ImportEnvVarsResponse> import_env_vars(Client& c, const std::map<std::string, std::string>& vars) {
  pb::ImportEnvVarsRequest req;
  // The std::map already holds one entry per key, with a later duplicate in the file having
  // replaced the earlier one (B=... then B=2 sends "2").
  req.mutable_vars()->insert(vars.begin(), vars.end());
  pb::ImportEnvVarsResponse resp;
  grpc::Status st = c.mervane().ImportEnvVars(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The client is created before the file is read, so a client error is reported even for a file
// that would not parse. No call is made until parsing has succeeded.
Status run_env_import(Tree& tree, const std::string& path) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // All or nothing: a fault on any line sends none of the lines before it.
  auto vars = parse_env_file(path);
  if (!vars) return p.output_error(vars.error());
  // A file with only comments and blank lines gives an empty map; the command prints this note and
  // succeeds without calling the service.
  if (vars->empty()) {
    p.output_raw("No variables found in file.\n");
    return {};
  }
  auto resp = import_env_vars(**client, *vars);
  if (!resp) return p.output_error(resp.error());
  // The number shown is the count the service replies with, not the number of parsed entries.
  return p.success("Imported " + std::to_string(resp->count()) + " environment variables");
}

// ---- declarations ----

void add_env_set(cli::Command& group, const TreePtr& tree) {
  // group.add returns a reference to the command it now holds, and the following lines configure
  // it in place.
  auto& cmd = group.add(std::make_unique<cli::Command>("set <key> <value>", "Set an environment variable"));
  cmd.args = cli::exact_args(2);
  // The lambda copies tree so the command can reach the Tree after this function returns. The two
  // index reads rely on the two arguments that exact_args(2) requires.
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_env_set(*tree, {.key = args[0], .value = args[1]});
  };
}

void add_env_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get <key>", "Get an environment variable"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_env_get(*tree, args[0]); };
}

void add_env_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List environment variable keys"));
  // Extra arguments after "list" are accepted and ignored.
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_env_list(*tree); };
}

void add_env_delete(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("delete <key>", "Delete an environment variable"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_env_delete(*tree, args[0]); };
}

void add_env_import(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("import <file>", "Import environment variables from a .env file"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_env_import(*tree, args[0]); };
}

}  // namespace

// The five subcommands are attached through add_later, whose callback receives the group. Each
// subcommand gets its own copy of tree, and they are attached in this order.
std::unique_ptr<cli::Command> env_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("env", "Manage environment variables");
  group->long_help = "Set, get, list, delete, and import environment variables for the tenant.";
  group->add_later([tree](cli::Command& g) {
    add_env_set(g, tree);
    add_env_get(g, tree);
    add_env_list(g, tree);
    add_env_delete(g, tree);
    add_env_import(g, tree);
  });
  return group;
}

}  // namespace rz::mervane
