/*
 * Turns furnel app replies into output. For get, update, list and state it builds Value records,
 * where each field carries two names and Omit::WhenEmpty marks what may be dropped. For the plain
 * table and state view it builds header lists, row strings and a text block. Optional sub-messages
 * become empty Values when absent, so their entries drop out of the record. runtime_label_for_app
 * feeds both the record and the table row, and split_env_var builds the env map for the create and
 * update requests.
 */
#include "furnel/commands/app_render.h"

#include <cstdint>

#include "core/text.h"
#include "furnel/convert.h"
#include "furnel/format.h"

namespace rz::furnel {
namespace {

// Empty or white space only (Unicode's, as a trimming of both ends removes).
bool is_blank(std::string_view s) { return text::trim_space(s).empty(); }

// The first 19 characters of a timestamp: the local date and time without
// the zone. Shorter texts ("-") stay whole.
std::string short_time(int64_t unix_ms) { return format_timestamp(unix_ms).substr(0, 19); }

Value limits_value(const pb::AppMeta& app) {
  // An absent limits message gives an empty Value, which the record's Omit::WhenEmpty then drops.
  if (!app.has_limits()) return {};
  const pb::ResourceLimits& l = app.limits();
  Value m = Value::map();
  // Only fields the message marks present are copied, so a limits message with just memory_mb
  // shows one key.
  if (l.has_memory_mb()) m.set("memory_mb", l.memory_mb());
  if (l.has_cpu_millicores()) m.set("cpu_millicores", l.cpu_millicores());
  if (l.has_timeout_secs()) m.set("timeout_secs", l.timeout_secs());
  return m;
}

Value scaling_value(const pb::AppMeta& app) {
  // Unlike limits, both scaling numbers are shown once the message exists, zeros included.
  if (!app.has_scaling()) return {};
  return Value::map({{"max_replicas", app.scaling().max_replicas()},
                     {"reserved_capacity", app.scaling().reserved_capacity()}});
}

Value autonomous_value(const pb::AppMeta& app) {
  if (!app.has_autonomous()) return {};
  const pb::AutonomousConfig& a = app.autonomous();
  return Value::map({{"mode", autonomous_mode_to_string(a.mode())},
                     {"predictive_warming", a.predictive_warming_enabled()},
                     {"target_concurrency", a.target_concurrency()},
                     {"min_instances", a.min_instances()},
                     {"max_instances", a.max_instances()}});
}

Value string_list(const google::protobuf::RepeatedPtrField<std::string>& items) {
  Value list = Value::list();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

Value string_map(const google::protobuf::Map<std::string, std::string>& entries) {
  Value m = Value::map();
  for (const auto& [key, value] : entries) m.set(key, value);
  return m;
}

}  // namespace

Value app_from_proto(const pb::AppMeta& app) {
  // created_at goes through format_timestamp whether set or not; updated_at and last_invoked_at
  // use format_timestamp_if_set and are marked Omit::WhenEmpty.
  return Value::record({
      {"ID", "id", app.id()},
      {"Name", "name", app.name()},
      {"OrgName", "organization_name", app.organization_name(), Omit::WhenEmpty},
      {"Runtime", "runtime", runtime_label_for_app(app)},
      {"State", "deployment_state", deployment_state_to_string(app.deployment_state())},
      {"Tier", "resource_tier", resource_tier_to_string(app.resource_tier())},
      {"StorageMode", "storage_mode", storage_mode_to_string(app.storage_mode())},
      {"Version", "version", app.version()},
      {"ActiveVersion", "active_version", app.active_version()},
      {"Description", "description", app.description(), Omit::WhenEmpty},
      {"McpEnabled", "mcp_enabled", app.mcp_enabled(), Omit::WhenEmpty},
      {"CreatedAt", "created_at", format_timestamp(app.created_at_ms())},
      {"UpdatedAt", "updated_at", format_timestamp_if_set(app.updated_at_ms()), Omit::WhenEmpty},
      {"LastInvokedAt", "last_invoked_at", format_timestamp_if_set(app.last_invoked_at_ms()),
       Omit::WhenEmpty},
      {"Dependencies", "dependencies", string_list(app.dependencies()), Omit::WhenEmpty},
      {"Env", "env", string_map(app.env()), Omit::WhenEmpty},
      {"Limits", "limits", limits_value(app), Omit::WhenEmpty},
      {"Scaling", "scaling", scaling_value(app), Omit::WhenEmpty},
      {"Autonomous", "autonomous", autonomous_value(app), Omit::WhenEmpty},
  });
}

Value app_list_output(const pb::ListAppsResponse& reply) {
  Value apps = Value::list();
  // Each app becomes the same record that get shows; next_cursor is dropped when empty.
  for (const pb::AppMeta& app : reply.apps()) apps.push_back(app_from_proto(app));
  return Value::record({
      {"Apps", "apps", std::move(apps)},
      {"NextCursor", "next_cursor", reply.next_cursor(), Omit::WhenEmpty},
  });
}

Value app_state_output(const pb::GetAppStateResponse& reply) {
  return Value::record({
      {"AppID", "app_id", reply.app_id()},
      {"DeploymentState", "deployment_state", deployment_state_to_string(reply.deployment_state())},
      {"DeployedClusterID", "deployed_cluster_id", ""},
      {"CurrentReplicas", "current_replicas", reply.current_replicas()},
      {"NeedsActivation", "needs_activation", reply.needs_activation()},
      {"EstimatedLatencyMs", "estimated_latency_ms", reply.estimated_latency_ms()},
      {"LastInvokedAt", "last_invoked_at", format_timestamp_if_set(reply.last_invoked_at_ms()),
       Omit::WhenEmpty},
      {"ArchivedAt", "archived_at", format_timestamp_if_set(reply.archived_at_ms()), Omit::WhenEmpty},
  });
}

std::string runtime_label_for_app(const pb::AppMeta& app) {
  // Image deployments are labelled by their source, checked in order: git source, then a non-blank
  // Dockerfile path, then a non-blank image ref. A Dockerfile path of "  " with image ref "repo/x"
  // gives "image:prebuilt".
  if (app.deployment_mode() == pb::DEPLOYMENT_MODE_IMAGE) {
    if (app.has_git_source()) return "image:git";
    if (!is_blank(app.dockerfile_path())) return "image:build";
    if (!is_blank(app.image_ref())) return "image:prebuilt";
    return "image";
  }
  // Other modes show the runtime text, with nullptr handed to runtime_to_string when no runtime is
  // set.
  return runtime_to_string(app.has_runtime() ? &app.runtime() : nullptr);
}

google::protobuf::Map<std::string, std::string> split_env_var(const std::vector<std::string>& entries) {
  google::protobuf::Map<std::string, std::string> env;
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    // Unlike parse_key_value_args, entries without '=' are skipped without error. The key is the
    // text before the first '=', and a repeated key keeps its last value. An empty key ("=v") is
    // kept.
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

std::vector<std::string> app_list_headers(bool wide) {
  std::vector<std::string> headers = {"NAME", "RUNTIME", "STATE", "TIER", "VERSION", "CREATED"};
  if (wide) headers.emplace_back("MCP");
  return headers;
}

std::vector<std::vector<std::string>> app_list_rows(const pb::ListAppsResponse& reply, bool wide) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(reply.apps_size());
  for (const pb::AppMeta& app : reply.apps()) {
    // The first column joins org and name with '/', and the version column is the active version
    // after "v" (e.g. 3 becomes "v3"). short_time cuts the created time to 19 characters.
    std::vector<std::string> row = {
        app.organization_name() + "/" + app.name(),         runtime_label_for_app(app),
        deployment_state_to_string(app.deployment_state()), resource_tier_to_string(app.resource_tier()),
        "v" + std::to_string(app.active_version()),         short_time(app.created_at_ms()),
    };
    // The MCP cell is "yes" or empty, added only in wide mode to match app_list_headers.
    if (wide) row.emplace_back(app.mcp_enabled() ? "yes" : "");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_app_state(const pb::GetAppStateResponse& reply) {
  // The block opens with a blank line. Latency appears only when non-zero, and the two times only
  // when positive.
  std::string out = "\nApp State\n";
  out += "  App ID: " + reply.app_id() + "\n";
  out += "  Deployment State: " + deployment_state_to_string(reply.deployment_state()) + "\n";
  out += "  Current Replicas: " + std::to_string(reply.current_replicas()) + "\n";
  out += std::string("  Needs Activation: ") + (reply.needs_activation() ? "true" : "false") + "\n";
  if (reply.estimated_latency_ms() != 0) {
    out += "  Estimated Latency: " + std::to_string(reply.estimated_latency_ms()) + "ms\n";
  }
  if (reply.last_invoked_at_ms() > 0)
    out += "  Last Invoked: " + format_timestamp(reply.last_invoked_at_ms()) + "\n";
  if (reply.archived_at_ms() > 0) out += "  Archived At: " + format_timestamp(reply.archived_at_ms()) + "\n";
  return out;
}

}  // namespace rz::furnel
