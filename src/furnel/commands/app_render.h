#pragma once
// The printed forms of an app, shared by the app, version and draft
// commands: records for json and yaml, and the words shown in tables.
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "furnel_common.pb.h"
#include "furnel_compute.pb.h"

namespace rz::furnel {

namespace pb = ::tavri::furnel::v1;

// AppOutput: id, name, organization_name, runtime, deployment_state,
// resource_tier, storage_mode, version, active_version, description,
// mcp_enabled, created_at ("-" for 0), updated_at, last_invoked_at,
// dependencies, env, limits, scaling, autonomous. Empty optional parts are
// left out of JSON; YAML writes every field under its lower-cased name.
// `limits`, `scaling` and `autonomous` are maps under their JSON keys;
// `limits` holds only the values the reply sets.
Value app_from_proto(const pb::AppMeta& app);

// AppListOutput: `apps` (never null) and `next_cursor` when non-empty.
Value app_list_output(const pb::ListAppsResponse& reply);

// AppStateOutput: app_id, deployment_state, deployed_cluster_id (always
// ""), current_replicas, needs_activation, estimated_latency_ms, and
// last_invoked_at / archived_at when those times are above zero.
Value app_state_output(const pb::GetAppStateResponse& reply);

// The runtime an app is shown with: for image deployments "image:git",
// "image:build", "image:prebuilt" or "image"; else runtime_to_string of its
// runtime choice.
std::string runtime_label_for_app(const pb::AppMeta& app);

// The `env` map of repeated KEY=VALUE entries: split at the first '=' (the
// key may be empty, the value may hold '='), entries without '=' skipped,
// a later key replacing an earlier one.
google::protobuf::Map<std::string, std::string> split_env_var(const std::vector<std::string>& entries);

// The rows of `app list`: NAME (org/name), RUNTIME, STATE, TIER, VERSION
// ("v<active>"), CREATED (at most 19 characters, "-" for none) and, when
// `wide`, MCP ("yes" or "").
std::vector<std::string> app_list_headers(bool wide);
std::vector<std::vector<std::string>> app_list_rows(const pb::ListAppsResponse& reply, bool wide);

// The text of `app state` in table form, starting with an empty line.
std::string render_app_state(const pb::GetAppStateResponse& reply);

}  // namespace rz::furnel
