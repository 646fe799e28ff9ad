// The app group: create, get, list, delete, update and state of app
// definitions.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "furnel/commands/app_render.h"
#include "furnel/commands/commands.h"
#include "furnel/convert.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;

// Only CreateApp gets this explicit 30-second deadline through c.context; the other calls in this
// file use c.new_context().
constexpr auto kCreateTimeout = 30s;

// Shown by run_app_create when --runtime, --rust-target or --toolchain was given; their values go
// into no request, so this note is their only effect.
constexpr const char* kRuntimeWarning =
    "Warning: runtime selection is now derived from draft code source; create only stores app metadata.\n";

// Limits holding only the non-zero values: a zero means "not set".
pb::ResourceLimits nonzero_limits(uint32_t memory, uint32_t cpu, uint32_t timeout_secs) {
  pb::ResourceLimits limits;
  // Each zero leaves its field unset: memory 512, cpu 0 and timeout 30 yield memory_mb 512 and
  // timeout_secs 30, with has_cpu_millicores() false.
  if (memory != 0) limits.set_memory_mb(memory);
  if (cpu != 0) limits.set_cpu_millicores(cpu);
  if (timeout_secs != 0) limits.set_timeout_secs(timeout_secs);
  return limits;
}

// ---- create ----

struct AppCreateOptions {
  AppRef app;
  bool runtime_given = false;  // --runtime, --rust-target or --toolchain on the command line
  // Tier name as typed; parse_resource_tier turns it into pb::ResourceTier in run_app_create.
  std::string tier;
  uint32_t memory = 0;
  uint32_t cpu = 0;
  uint32_t timeout_secs = 0;
  std::string storage_mode;
  // Sent as given, 0 included, whatever the storage mode.
  uint32_t ttl = 0;
  std::string description;
  std::string input_schema;
  std::string output_schema;
  bool mcp_enabled = false;
  // Raw KEY=VALUE texts; split_env_var drops those without '='.
  std::vector<std::string> env;
  // Together with reserved, 0 in both means no scaling message is sent.
  uint32_t max_replicas = 0;
  uint32_t reserved = 0;
};

// The request's parts that come from flags alone; the words are parsed by
// the caller first, so a bad word fails before anything is dialled.
pb::CreateAppRequest create_request(const AppCreateOptions& o, pb::ResourceTier tier,
                                    pb::StorageMode storage) {
  pb::CreateAppRequest req;
  // No organisation is set yet: run_app_create sets it once a client exists, because resolve_org
  // reads the client's config.
  req.set_name(o.app.name);
  *req.mutable_env() = split_env_var(o.env);
  // All three at zero means no limits message at all; otherwise nonzero_limits keeps just the
  // non-zero ones.
  if (o.memory != 0 || o.cpu != 0 || o.timeout_secs != 0) {
    *req.mutable_limits() = nonzero_limits(o.memory, o.cpu, o.timeout_secs);
  }
  req.set_resource_tier(tier);
  // Either value being non-zero sends both, so --reserved 2 alone sends max_replicas 0 with
  // reserved_capacity 2.
  if (o.max_replicas != 0 || o.reserved != 0) {
    req.mutable_scaling()->set_max_replicas(o.max_replicas);
    req.mutable_scaling()->set_reserved_capacity(o.reserved);
  }
  req.set_storage_mode(storage);
  req.set_ttl_seconds(o.ttl);
  req.set_description(o.description);
  req.set_input_schema(o.input_schema);
  req.set_output_schema(o.output_schema);
  req.set_mcp_enabled(o.mcp_enabled);
  return req;
}

Result<pb::CreateAppResponse> create_app(Client& c, const pb::CreateAppRequest& req) {
  pb::CreateAppResponse resp;
  // The context object lives until the end of this statement, which covers the blocking call that
  // uses its raw pointer.
  grpc::Status st = c.furnel().CreateApp(c.context(kCreateTimeout).get(), req, &resp);
  // A non-OK gRPC status becomes an Error through rpc::status_error, and the reply is then not
  // returned.
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_app_create(Tree& tree, const AppCreateOptions& o) {
  Printer p = tree.printer();
  // The note is printed first, so it appears even when the tier or storage word is then rejected.
  if (o.runtime_given) p.note(kRuntimeWarning);
  auto tier = parse_resource_tier(o.tier);
  if (!tier) return p.output_error(tier.error());
  auto storage = parse_storage_mode(o.storage_mode);
  if (!storage) return p.output_error(storage.error());
  // create_request only uses values already parsed, so from here on no flag can fail.
  pb::CreateAppRequest req = create_request(o, *tier, *storage);

  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The org part of the app reference, passed to resolve_org with the client's config, decides the
  // organisation.
  req.set_organization_name(resolve_org((*client)->config(), o.app.org));
  auto resp = create_app(**client, req);
  if (!resp) return p.output_error(resp.error());
  // Success output carries the server-assigned app ID, plus the deployment state and tier the
  // server applied, as text.
  return p.output_success(Value::map({
      {"app_id", resp->app_id()},
      {"deployment_state", deployment_state_to_string(resp->deployment_state())},
      {"applied_tier", resource_tier_to_string(resp->applied_tier())},
  }));
}

void add_app_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>(
      "create <name>", "Create a new app definition (metadata only, no code)"));
  cmd.example =
      "  furnel app create org:myfunc\n"
      "  furnel app create org:myfunc --runtime rust --rust-target native --tier medium\n"
      "  furnel app create org:myfunc --runtime rust --rust-target wasm --description \"Resizes images\"";
  // Exactly one positional argument: the app reference parsed by parse_app_id.
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  // changed() tells whether the flag was given, so the "python" default alone does not set
  // runtime_given.
  const cli::Flag& runtime = f.add_string("runtime", 0, "python", "Runtime: python, rust");
  const cli::Flag& rust_target = f.add_string(
      "rust-target", 0, "", "Rust compilation target: native, wasm (required for --runtime rust)");
  const cli::Flag& toolchain = f.add_string("toolchain", 0, "", "Rust toolchain version (e.g., 1.82)");
  const cli::Flag& tier = f.add_string("tier", 't', "", "Resource tier: small, medium, large, xlarge");
  const cli::Flag& memory = f.add_uint32("memory", 0, 0, "Memory limit in MB");
  const cli::Flag& cpu = f.add_uint32("cpu", 0, 0, "CPU limit in millicores");
  const cli::Flag& timeout_secs = f.add_uint32("timeout-secs", 0, 0, "Execution timeout in seconds");
  const cli::Flag& storage_mode =
      f.add_string("storage-mode", 0, "persistent", "Storage mode: persistent, ephemeral, ttl");
  const cli::Flag& ttl = f.add_uint32("ttl", 0, 0, "TTL in seconds (for TTL storage mode)");
  const cli::Flag& description =
      f.add_string("description", 0, "", "Human-readable description (used as MCP tool description)");
  const cli::Flag& input_schema =
      f.add_string("input-schema", 0, "", "JSON Schema string for input parameters");
  const cli::Flag& output_schema = f.add_string("output-schema", 0, "", "JSON Schema string for output");
  const cli::Flag& mcp_enabled = f.add_bool("mcp-enabled", 0, false, "Export as MCP tool");
  const cli::Flag& env = f.add_string_array("env", 'e', {}, "Environment variables (KEY=VALUE)");
  const cli::Flag& max_replicas = f.add_uint32("max-replicas", 0, 0, "Maximum replicas");
  const cli::Flag& reserved = f.add_uint32("reserved", 0, 0, "Reserved capacity (warm instances)");
  // The lambda holds references to the Flag objects added above and reads their values only when
  // the command runs.
  cmd.run = [tree, &runtime, &rust_target, &toolchain, &tier, &memory, &cpu, &timeout_secs, &storage_mode,
             &ttl, &description, &input_schema, &output_schema, &mcp_enabled, &env, &max_replicas,
             &reserved](cli::Command&, const cli::Args& args) {
    // Designated initializers must follow the member order of AppCreateOptions, so a new field
    // goes in the same place in both. Each as_uint() is narrowed to uint32_t with static_cast.
    const AppCreateOptions o{
        .app = parse_app_id(args[0]),
        .runtime_given = runtime.changed() || rust_target.changed() || toolchain.changed(),
        .tier = tier.as_string(),
        .memory = static_cast<uint32_t>(memory.as_uint()),
        .cpu = static_cast<uint32_t>(cpu.as_uint()),
        .timeout_secs = static_cast<uint32_t>(timeout_secs.as_uint()),
        .storage_mode = storage_mode.as_string(),
        .ttl = static_cast<uint32_t>(ttl.as_uint()),
        .description = description.as_string(),
        .input_schema = input_schema.as_string(),
        .output_schema = output_schema.as_string(),
        .mcp_enabled = mcp_enabled.as_bool(),
        .env = env.as_list(),
        .max_replicas = static_cast<uint32_t>(max_replicas.as_uint()),
        .reserved = static_cast<uint32_t>(reserved.as_uint()),
    };
    return run_app_create(*tree, o);
  };
}

// ---- get ----

Result<pb::GetAppResponse> get_app(Client& c, const AppRef& app) {
  pb::GetAppRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  pb::GetAppResponse resp;
  grpc::Status st = c.furnel().GetApp(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_app_get(Tree& tree, const AppRef& app) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_app(**client, app);
  if (!resp) return p.output_error(resp.error());
  // An OK reply that holds no app is still a failure, reported as "app not found".
  if (!resp->has_app()) return p.output_error(Error("app not found"));
  // app_from_proto turns the AppMeta into a record that the printer formats.
  return p.output_success(app_from_proto(resp->app()));
}

void add_app_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get <id>", "Get app details"));
  cmd.aliases = {"show"};
  cmd.example = "  furnel app get org:myfunc";
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_app_get(*tree, parse_app_id(args[0]));
  };
}

// ---- list ----

struct AppListOptions {
  // Same 100 as the --limit default; add_app_list narrows the value from as_int().
  int32_t limit = 100;
  // Empty unless --cursor is given. The value run_app_list prints as "Next cursor" is what goes
  // here.
  std::string cursor;
};

Result<pb::ListAppsResponse> list_apps(Client& c, const AppListOptions& o) {
  pb::ListAppsRequest req;
  // No argument names an organisation here: the configured one is used.
  req.set_organization_name(resolve_org(c.config(), ""));
  req.set_limit(o.limit);
  req.set_cursor(o.cursor);
  pb::ListAppsResponse resp;
  grpc::Status st = c.furnel().ListApps(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_app_list(Tree& tree, const AppListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = list_apps(**client, o);
  if (!resp) return p.output_error(resp.error());
  // Structured output goes through app_list_output, which includes next_cursor. The empty-list
  // text and the table below are for the plain form only.
  if (p.structured()) return p.output_success(app_list_output(*resp));
  if (resp->apps().empty()) {
    // An empty page prints this line and still succeeds.
    p.output_raw("No apps found.\n");
    return {};
  }
  // The wide form adds an MCP column to both headers and rows; the two calls must agree on it to
  // keep columns aligned.
  p.table(app_list_headers(p.wide()), app_list_rows(*resp, p.wide()));
  // The cursor follows the table, and only when the server returned one.
  if (!resp->next_cursor().empty()) p.text("\nNext cursor: " + resp->next_cursor() + "\n");
  return {};
}

void add_app_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List all apps"));
  cmd.aliases = {"ls"};
  cmd.example =
      "  furnel app list\n"
      "  furnel app list --limit 50";
  // Extra positional arguments are accepted; the run lambda ignores them.
  cmd.args = cli::arbitrary_args();
  const cli::Flag& limit = cmd.flags().add_int32("limit", 'l', 100, "Maximum number of apps to return");
  const cli::Flag& cursor = cmd.flags().add_string("cursor", 0, "", "Pagination cursor");
  cmd.run = [tree, &limit, &cursor](cli::Command&, const cli::Args&) {
    return run_app_list(*tree, {.limit = static_cast<int32_t>(limit.as_int()), .cursor = cursor.as_string()});
  };
}

// ---- delete ----

struct AppDeleteOptions {
  std::string arg;  // as typed, for the question and the result
  AppRef app;
  // Set by --yes or -y; skips the question.
  bool yes = false;
};

// True when the first word of the next line of `in`, lower-cased, is "y".
// An empty line, the end of input or a read error is a no.
bool confirmed(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return false;
  // Leading white space is skipped. The set includes '\r', so a line read from CRLF input still
  // ends cleanly.
  const size_t start = line.find_first_not_of(" \t\r\v\f");
  if (start == std::string::npos) return false;
  // When nothing follows the word, end is npos, so end - start wraps and substr takes the rest of
  // the line. So "  Y" is a yes, "y please" is a yes (its first word is "y"), and "yes" is a no.
  const size_t end = line.find_first_of(" \t\r\v\f", start);
  return text::to_lower(line.substr(start, end - start)) == "y";
}

// The reply is not inspected; an empty Status means the delete call succeeded.
Status delete_app(Client& c, const AppRef& app) {
  pb::DeleteAppRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  pb::DeleteAppResponse resp;
  grpc::Status st = c.furnel().DeleteApp(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return {};
}

Status run_app_delete(Tree& tree, const AppDeleteOptions& o, const cli::Writer& ask) {
  Printer p = tree.printer();
  // Without --yes the question comes before any client is made, so a cancelled delete never
  // connects.
  if (!o.yes) {
    // Standard output is held until the command ends, so the question goes
    // to standard error, through the writer that stops the spinner first.
    ask("Are you sure you want to delete app " + o.arg + "? [y/N] ");
    // The answer comes from the input stream held in tree.seams.in.
    if (!confirmed(*tree.seams.in)) {
      p.output_raw("Deletion cancelled.\n");
      // A refusal is not an error: the command ends successfully with the cancellation line.
      return {};
    }
  }
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // delete_app returns a Status that tests true when it holds an error, dereferenced here as *err.
  if (auto err = delete_app(**client, o.app)) return p.output_error(*err);
  // app_id echoes the argument as typed (e.g. "org:myfunc"), not an ID from the server.
  return p.output_success(Value::map({{"status", "deleted"}, {"app_id", o.arg}}));
}

void add_app_delete(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("delete <id>", "Delete an app"));
  cmd.aliases = {"rm"};
  cmd.example =
      "  furnel app delete org:myfunc\n"
      "  furnel app delete org:myfunc --yes";
  cmd.args = cli::exact_args(1);
  const cli::Flag& yes = cmd.flags().add_bool("yes", 'y', false, "Skip confirmation");
  cmd.run = [tree, &yes](cli::Command& self, const cli::Args& args) {
    const AppDeleteOptions o{.arg = args[0], .app = parse_app_id(args[0]), .yes = yes.as_bool()};
    return run_app_delete(*tree, o, self.err());
  };
}

// ---- update ----

// Only what was given on the command line; an absent value is not sent.
struct AppUpdateOptions {
  AppRef app;
  // Engaged only when --tier was given; parsed in update_request.
  std::optional<std::string> tier;
  bool limits_given = false;  // --memory, --cpu or --timeout-secs
  // With limits_given set, zeros are still dropped by nonzero_limits: --memory 0 alone sends a
  // limits message with no fields set.
  uint32_t memory = 0;
  uint32_t cpu = 0;
  uint32_t timeout_secs = 0;
  std::optional<std::string> description;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  // Text, not bool: update_request sends true only for "true" in any case, so "yes" or "1" send
  // false.
  std::optional<std::string> mcp_enabled;
  std::vector<std::string> env;  // replaces all when non-empty
  bool scaling_given = false;    // --max-replicas or --reserved
  uint32_t max_replicas = 0;
  uint32_t reserved = 0;
  bool autonomous_given = false;  // any --auto-* flag
  // Parsed only when autonomous_given is set, and then parsed even if only another --auto-* flag
  // was given.
  std::string auto_mode;
  uint32_t auto_min_instances = 0;
  uint32_t auto_max_instances = 0;
  uint32_t auto_target_concurrency = 0;
  // "true" in any case enables predictive warming; anything else, the empty default included,
  // disables it.
  std::string auto_predictive;
};

// The request for the given flags; fails on a bad tier or autonomous mode.
Result<pb::UpdateAppConfigRequest> update_request(const AppUpdateOptions& o, const Config& config) {
  pb::UpdateAppConfigRequest req;
  // resolve_org combines the reference's org part with the config passed in.
  req.set_organization_name(resolve_org(config, o.app.org));
  req.set_app_name(o.app.name);
  if (o.tier) {
    auto tier = parse_resource_tier(*o.tier);
    // A bad tier returns the error before any other field is set, and no request is sent.
    if (!tier) return tier.error();
    req.set_resource_tier(*tier);
  }
  if (o.limits_given) *req.mutable_limits() = nonzero_limits(o.memory, o.cpu, o.timeout_secs);
  if (o.scaling_given) {
    req.mutable_scaling()->set_max_replicas(o.max_replicas);
    req.mutable_scaling()->set_reserved_capacity(o.reserved);
  }
  // Without --env the env map is left out of the request; with it, the split entries form the
  // whole map.
  if (!o.env.empty()) *req.mutable_env() = split_env_var(o.env);
  if (o.description) req.set_description(*o.description);
  if (o.input_schema) req.set_input_schema(*o.input_schema);
  if (o.output_schema) req.set_output_schema(*o.output_schema);
  if (o.mcp_enabled) req.set_mcp_enabled(text::to_lower(*o.mcp_enabled) == "true");
  // Any one --auto-* flag sends the full autonomous config, with the flags not given sent as 0 or
  // false. So --auto-min-instances 2 alone also sends target_concurrency 0 and max_instances 0.
  if (o.autonomous_given) {
    auto mode = parse_autonomous_mode(o.auto_mode);
    // A bad mode fails the whole update, whichever --auto-* flag caused the config to be sent.
    if (!mode) return mode.error();
    pb::AutonomousConfig* a = req.mutable_autonomous();
    a->set_mode(*mode);
    a->set_predictive_warming_enabled(text::to_lower(o.auto_predictive) == "true");
    a->set_target_concurrency(o.auto_target_concurrency);
    a->set_min_instances(o.auto_min_instances);
    a->set_max_instances(o.auto_max_instances);
  }
  return req;
}

Result<pb::UpdateAppConfigResponse> update_app(Client& c, const pb::UpdateAppConfigRequest& req) {
  pb::UpdateAppConfigResponse resp;
  grpc::Status st = c.furnel().UpdateAppConfig(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_app_update(Tree& tree, const AppUpdateOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The request is built after the client is made, because resolve_org needs its config. A bad
  // tier or mode is therefore reported only after client creation succeeds.
  auto req = update_request(o, (*client)->config());
  if (!req) return p.output_error(req.error());
  auto resp = update_app(**client, *req);
  if (!resp) return p.output_error(resp.error());
  // An OK reply with no app is reported as "update failed".
  if (!resp->has_app()) return p.output_error(Error("update failed"));
  return p.output_success(app_from_proto(resp->app()));
}

// nullopt when the flag was not given. An explicit empty value such as --description "" yields an
// engaged empty string, which update_request does send.
std::optional<std::string> given_text(const cli::Flag& f) {
  if (!f.changed()) return std::nullopt;
  return f.as_string();
}

void add_app_update(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("update <id>", "Update app configuration"));
  cmd.example =
      "  furnel app update org:myfunc --tier large\n"
      "  furnel app update org:myfunc --env LOG_LEVEL=debug --mcp-enabled true\n"
      "  furnel app update org:myfunc --description \"Resizes images to thumbnails\"";
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& tier = f.add_string("tier", 't', "", "Resource tier: small, medium, large, xlarge");
  const cli::Flag& memory = f.add_uint32("memory", 0, 0, "Memory limit in MB");
  const cli::Flag& cpu = f.add_uint32("cpu", 0, 0, "CPU limit in millicores");
  const cli::Flag& timeout_secs = f.add_uint32("timeout-secs", 0, 0, "Execution timeout in seconds");
  const cli::Flag& description = f.add_string("description", 0, "", "Human-readable description");
  const cli::Flag& input_schema = f.add_string("input-schema", 0, "", "JSON Schema string for input");
  const cli::Flag& output_schema = f.add_string("output-schema", 0, "", "JSON Schema string for output");
  const cli::Flag& mcp_enabled = f.add_string("mcp-enabled", 0, "", "Export as MCP tool (true/false)");
  const cli::Flag& env =
      f.add_string_array("env", 'e', {}, "Environment variables (KEY=VALUE, replaces all)");
  const cli::Flag& max_replicas = f.add_uint32("max-replicas", 0, 0, "Maximum replicas");
  const cli::Flag& reserved = f.add_uint32("reserved", 0, 0, "Reserved capacity");
  const cli::Flag& auto_mode =
      f.add_string("auto-mode", 0, "", "Autonomous scaling mode: disabled, enabled, tier-only, scale-only");
  const cli::Flag& auto_min =
      f.add_uint32("auto-min-instances", 0, 0, "Minimum warm instances (0 = scale to zero)");
  const cli::Flag& auto_max =
      f.add_uint32("auto-max-instances", 0, 0, "Maximum instances (0 = platform default)");
  const cli::Flag& auto_target =
      f.add_uint32("auto-target-concurrency", 0, 0, "Target concurrency per instance for HPA");
  const cli::Flag& auto_predictive =
      f.add_string("auto-predictive", 0, "", "Enable predictive warming (true/false)");
  cmd.run = [tree, &tier, &memory, &cpu, &timeout_secs, &description, &input_schema, &output_schema,
             &mcp_enabled, &env, &max_replicas, &reserved, &auto_mode, &auto_min, &auto_max, &auto_target,
             &auto_predictive](cli::Command&, const cli::Args& args) {
    // Narrows each uint flag's as_uint() to the uint32_t fields.
    const auto u32 = [](const cli::Flag& flag) { return static_cast<uint32_t>(flag.as_uint()); };
    // Presence comes from changed() and values from the flags. For these designated initializers,
    // member order must match AppUpdateOptions.
    const AppUpdateOptions o{
        .app = parse_app_id(args[0]),
        .tier = given_text(tier),
        .limits_given = memory.changed() || cpu.changed() || timeout_secs.changed(),
        .memory = u32(memory),
        .cpu = u32(cpu),
        .timeout_secs = u32(timeout_secs),
        .description = given_text(description),
        .input_schema = given_text(input_schema),
        .output_schema = given_text(output_schema),
        .mcp_enabled = given_text(mcp_enabled),
        .env = env.as_list(),
        .scaling_given = max_replicas.changed() || reserved.changed(),
        .max_replicas = u32(max_replicas),
        .reserved = u32(reserved),
        .autonomous_given = auto_mode.changed() || auto_min.changed() || auto_max.changed() ||
                            auto_target.changed() || auto_predictive.changed(),
        .auto_mode = auto_mode.as_string(),
        .auto_min_instances = u32(auto_min),
        .auto_max_instances = u32(auto_max),
        .auto_target_concurrency = u32(auto_target),
        .auto_predictive = auto_predictive.as_string(),
    };
    return run_app_update(*tree, o);
  };
}

// ---- state ----

Result<pb::GetAppStateResponse> get_app_state(Client& c, const AppRef& app) {
  pb::GetAppStateRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  pb::GetAppStateResponse resp;
  grpc::Status st = c.furnel().GetAppState(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_app_state(Tree& tree, const AppRef& app) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_app_state(**client, app);
  if (!resp) return p.output_error(resp.error());
  // Structured output uses app_state_output; plain output is the text block from render_app_state.
  if (p.structured()) return p.output_success(app_state_output(*resp));
  p.text(render_app_state(*resp));
  return {};
}

void add_app_state(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("state <id>", "Get app deployment state"));
  cmd.example = "  furnel app state org:myfunc";
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_app_state(*tree, parse_app_id(args[0]));
  };
}

}  // namespace

std::unique_ptr<cli::Command> app_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("app", "Manage apps");
  // "function" and "fn" reach the same group as "app".
  group->aliases = {"function", "fn"};
  group->long_help =
      "Create, list, update, and delete apps.\n"
      "\n"
      "Examples:\n"
      "\tfurnel app create org:myfunc --runtime rust --rust-target native\n"
      "\tfurnel app list\n"
      "\tfurnel app get org:myfunc\n"
      "\tfurnel app update org:myfunc --tier large\n"
      "\tfurnel app delete org:myfunc\n"
      "\tfurnel app state org:myfunc";
  // Subcommands are attached through the add_later callback, with each add_app_* receiving the
  // group and the shared tree pointer.
  group->add_later([tree](cli::Command& g) {
    add_app_create(g, tree);
    add_app_get(g, tree);
    add_app_list(g, tree);
    add_app_delete(g, tree);
    add_app_update(g, tree);
    add_app_state(g, tree);
  });
  return group;
}

}  // namespace rz::furnel
