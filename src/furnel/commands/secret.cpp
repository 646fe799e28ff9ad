// The secret group: create, get, list and delete of the organisation's
// named, typed secrets. The organisation travels in the call metadata only.
#include <cstdint>
#include <string>

#include "cli/value_text.h"
#include "furnel/commands/commands.h"
#include "furnel/format.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

// SecretMetadataOutput; every field empty when there is no metadata.
Value secret_meta_to_output(const pb::SecretMetadata& m) {
  // Each entry carries a yaml-side name, a json-side name and the value. The tests show json keys
  // such as created_at and yaml keys such as createdat. Only json drops the Omit::WhenEmpty
  // timestamps, so a reply of {} prints four empty yaml fields. Create and list both use this
  // record, so a change here alters both outputs.
  return Value::record({
      {"Name", "name", m.name()},
      {"Type", "type", m.type()},
      {"CreatedAt", "created_at", format_timestamp_if_set(m.created_at_ms()), Omit::WhenEmpty},
      {"UpdatedAt", "updated_at", format_timestamp_if_set(m.updated_at_ms()), Omit::WhenEmpty},
  });
}

// The shown form of a secret, value included: that is what `get` is for.
struct SecretView {
  // Every field is plain text and empty means absent. Both render_secret and secret_to_output rely
  // on this to skip a line or a key.
  std::string name, type, username, token, password, server_address, created_at, updated_at;
};

// The type comes from metadata, with a fallback to the kind of value held: a git value with no
// metadata type shows as git_secret, a registry one as registry_secret. A response holding neither
// kind keeps every credential field empty and the type as metadata gave it, which may be empty.
SecretView secret_view(const pb::GetSecretResponse& r) {
  SecretView v{.name = r.name(), .type = r.metadata().type()};
  const pb::SecretValue& value = r.value();
  if (value.has_git_secret()) {
    v.username = value.git_secret().username();
    v.token = value.git_secret().token();
    // This is set only when metadata gave no type, so a service type such as "registry" wins over
    // the kind name.
    if (v.type.empty()) v.type = "git_secret";
  } else if (value.has_registry_secret()) {
    v.username = value.registry_secret().username();
    v.password = value.registry_secret().password();
    v.server_address = value.registry_secret().server_address();
    if (v.type.empty()) v.type = "registry_secret";
  }
  // format_timestamp_if_set gives an empty string for a time that is not set, so the Created and
  // Updated lines drop out of the text. In the get test, the missing createdAtMs leaves no Created
  // line.
  v.created_at = format_timestamp_if_set(r.metadata().created_at_ms());
  v.updated_at = format_timestamp_if_set(r.metadata().updated_at_ms());
  return v;
}

// SecretOutput.
Value secret_to_output(const SecretView& v) {
  // Name and type are always present. Every credential and time field is dropped from json when
  // empty, so a registry secret shows password but no token key.
  return Value::record({
      {"Name", "name", v.name},
      {"Type", "type", v.type},
      {"Username", "username", v.username, Omit::WhenEmpty},
      {"Token", "token", v.token, Omit::WhenEmpty},
      {"Password", "password", v.password, Omit::WhenEmpty},
      {"ServerAddress", "server_address", v.server_address, Omit::WhenEmpty},
      {"CreatedAt", "created_at", v.created_at, Omit::WhenEmpty},
      {"UpdatedAt", "updated_at", v.updated_at, Omit::WhenEmpty},
  });
}

// Builds the human text: a blank line, a Secret heading, then Name and Type always. The optional
// lines follow in fixed order, each skipped when empty. A git secret with only an update time
// gives Username, Token and Updated lines.
std::string render_secret(const SecretView& v) {
  std::string out = "\nSecret\n  Name: " + v.name + "\n  Type: " + v.type + "\n";
  // These pointers refer into v and so avoid copies; they stay valid because v outlives the loop.
  const std::pair<const char*, const std::string*> optional_lines[] = {
      {"Username", &v.username},  {"Token", &v.token},
      {"Password", &v.password},  {"Server Address", &v.server_address},
      {"Created", &v.created_at}, {"Updated", &v.updated_at},
  };
  for (const auto& [label, value] : optional_lines) {
    if (!value->empty()) out += std::string("  ") + label + ": " + *value + "\n";
  }
  return out;
}

// ---- create ----

struct SecretCreateOptions {
  std::string name;
  // Compared exactly against git and registry by secret_value; the flag default is git.
  std::string type;
  std::string username;
  std::string token;
  std::string password;
  // Read only for the registry type, and it may stay empty.
  std::string server_address;
};

// The value for --type, compared exactly; flags the type does not use are
// ignored.
Result<pb::SecretValue> secret_value(const SecretCreateOptions& o) {
  pb::SecretValue value;
  // The match is case-sensitive: "Git" gets the invalid-type error, as the tests check.
  if (o.type == "git") {
    // Only the chosen type's fields are checked; --password with git or --token with registry is
    // ignored.
    if (o.username.empty() || o.token.empty()) {
      return Error("--username and --token are required for --type git");
    }
    value.mutable_git_secret()->set_username(o.username);
    value.mutable_git_secret()->set_token(o.token);
  } else if (o.type == "registry") {
    if (o.username.empty() || o.password.empty()) {
      return Error("--username and --password are required for --type registry");
    }
    value.mutable_registry_secret()->set_username(o.username);
    value.mutable_registry_secret()->set_password(o.password);
    // Copied even when empty. The test request for that case then carries no serverAddress, since
    // proto3 json leaves out an empty string.
    value.mutable_registry_secret()->set_server_address(o.server_address);
  } else {
    // quote wraps the typed value, giving for example: invalid --type "Git" (valid: git,
    // registry).
    return Error("invalid --type " + cli::value_text::quote(o.type) + " (valid: git, registry)");
  }
  return value;
}

// The value is moved into the request. A non-OK gRPC status becomes the returned error through
// rpc::status_error.
Result<pb::CreateSecretResponse> create_secret(Client& c, const std::string& name, pb::SecretValue value) {
  pb::CreateSecretRequest req;
  req.set_name(name);
  *req.mutable_value() = std::move(value);
  pb::CreateSecretResponse resp;
  // The context from new_context is a temporary that lives to the end of this statement, which
  // covers the whole blocking call.
  grpc::Status st = c.secrets()->CreateSecret(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Flags are validated before a client is built, so a bad type or a missing credential fails with
// no network call. The tests expect exit status 1 for these.
Status run_secret_create(Tree& tree, const SecretCreateOptions& o) {
  Printer p = tree.printer();
  auto value = secret_value(o);
  if (!value) return p.output_error(value.error());
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = create_secret(**client, o.name, std::move(*value));
  if (!resp) return p.output_error(resp.error());
  // Only the reply's metadata is printed, never the value just sent.
  return p.output_success(secret_meta_to_output(resp->metadata()));
}

void add_secret_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create <name>", "Create or update a named secret"));
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  // With the git default, create without --type builds a git secret. That is why the "git needs a
  // token" test fails on the missing token and not on the type.
  const cli::Flag& type = f.add_string("type", 0, "git", "Secret type: git, registry");
  const cli::Flag& username = f.add_string("username", 0, "", "Username for secret value");
  const cli::Flag& token = f.add_string("token", 0, "", "Token for git secret");
  const cli::Flag& password = f.add_string("password", 0, "", "Password for registry secret");
  const cli::Flag& server = f.add_string("server-address", 0, "", "Registry host for registry secret");
  // The flag references are read when run is called, after parsing, so the lambda sees the user's
  // values.
  cmd.run = [tree, &type, &username, &token, &password, &server](cli::Command&, const cli::Args& args) {
    // args[0] is sent as typed: a name like org:s is not split as an app id, as the create test
    // shows.
    const SecretCreateOptions o{
        .name = args[0],
        .type = type.as_string(),
        .username = username.as_string(),
        .token = token.as_string(),
        .password = password.as_string(),
        .server_address = server.as_string(),
    };
    return run_secret_create(*tree, o);
  };
}

// ---- get ----

Result<pb::GetSecretResponse> get_secret(Client& c, const std::string& name) {
  pb::GetSecretRequest req;
  req.set_name(name);
  pb::GetSecretResponse resp;
  grpc::Status st = c.secrets()->GetSecret(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Text and structured modes share one SecretView. Only structured output goes through
// output_success; text is printed directly.
Status run_secret_get(Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_secret(**client, name);
  if (!resp) return p.output_error(resp.error());
  const SecretView view = secret_view(*resp);
  // In the tests, json here is wrapped in status and data, and yaml keeps every key, even the
  // empty ones.
  if (p.structured()) return p.output_success(secret_to_output(view));
  p.text(render_secret(view));
  return {};
}

void add_secret_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get <name>", "Get a named secret"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_secret_get(*tree, args[0]); };
}

// ---- list ----

Result<pb::ListSecretsResponse> list_secrets(Client& c) {
  pb::ListSecretsResponse resp;
  // The request is empty: the organisation goes only in the call metadata.
  grpc::Status st = c.secrets()->ListSecrets(c.new_context().get(), pb::ListSecretsRequest(), &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_secret_list(Tree& tree) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = list_secrets(**client);
  if (!resp) return p.output_error(resp.error());
  // Structured output always has a secrets key, an empty list when the reply has none, so yaml
  // prints secrets: [].
  if (p.structured()) {
    Value secrets = Value::list();
    for (const pb::SecretMetadata& m : resp->secrets()) secrets.push_back(secret_meta_to_output(m));
    return p.output_success(Value::map({{"secrets", std::move(secrets)}}));
  }
  // An empty result prints a message instead of a table with only a header.
  if (resp->secrets().empty()) {
    p.output_raw("No secrets found.\n");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const pb::SecretMetadata& m : resp->secrets()) {
    // An update time of zero or below shows as "-": with -1 the row reads r, registry, -.
    rows.push_back({m.name(), m.type(), m.updated_at_ms() > 0 ? format_timestamp(m.updated_at_ms()) : "-"});
  }
  p.table({"NAME", "TYPE", "UPDATED"}, rows);
  return {};
}

void add_secret_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List all secrets"));
  cmd.aliases = {"ls"};
  // Extra positional words are accepted and ignored, as the list test with "extra words" checks.
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_secret_list(*tree); };
}

// ---- delete ----

Result<pb::DeleteSecretResponse> delete_secret(Client& c, const std::string& name) {
  pb::DeleteSecretRequest req;
  req.set_name(name);
  pb::DeleteSecretResponse resp;
  grpc::Status st = c.secrets()->DeleteSecret(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_secret_delete(Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The printed name is the one typed; the reply supplies only the deleted flag.
  auto resp = delete_secret(**client, name);
  if (!resp) return p.output_error(resp.error());
  // `deleted` false is the service's answer, not a failure.
  return p.output_success(Value::map({{"name", name}, {"deleted", resp->deleted()}}));
}

void add_secret_delete(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("delete <name>", "Delete a named secret"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_secret_delete(*tree, args[0]); };
}

}  // namespace

std::unique_ptr<cli::Command> secret_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("secret", "Manage named secrets");
  group->long_help =
      "Create, read, list, and delete named typed secrets.\n"
      "\n"
      "Examples:\n"
      "  furnel secret create my-git --type git --username alice --token <token>\n"
      "  furnel secret create my-registry --type registry --username alice --password <password> "
      "--server-address registry.example.com\n"
      "  furnel secret list\n"
      "  furnel secret get my-git\n"
      "  furnel secret delete my-git";
  // tree is copied into the callback, so each of the four subcommands gets the same TreePtr.
  group->add_later([tree](cli::Command& g) {
    add_secret_create(g, tree);
    add_secret_get(g, tree);
    add_secret_list(g, tree);
    add_secret_delete(g, tree);
  });
  return group;
}

}  // namespace rz::furnel
