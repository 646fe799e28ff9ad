/*
 * Turns draft and execution protobuf messages into Value trees that the output layer prints as
 * JSON or YAML, and tells which execution statuses are final. A draft becomes a map holding only
 * the fields that are set; an execution becomes a record whose optional fields can be dropped when
 * empty.
 */
#include "furnel/outputs.h"

#include "furnel/convert.h"
#include "furnel/format.h"

namespace rz::furnel {

Value draft_info_to_output(const pb::DraftInfo* draft) {
  if (draft == nullptr) return Value::map({{"status", "no draft"}});
  Value out =
      Value::map({{"status", version_status_to_string(draft->status())}, {"code_hash", draft->code_hash()}});
  // Strings are added only when non-empty and times only when positive, so zero stands for unset.
  if (!draft->deploy_id().empty()) out.set("deploy_id", draft->deploy_id());
  if (!draft->error().empty()) out.set("error", draft->error());
  if (!draft->image_ref().empty()) out.set("image_ref", draft->image_ref());
  if (draft->created_at_ms() > 0) out.set("created_at", format_timestamp(draft->created_at_ms()));
  if (draft->last_deployment_at_ms() > 0) {
    out.set("last_deployment_at", format_timestamp(draft->last_deployment_at_ms()));
  }
  return out;
}

Value execution_from_proto(const pb::Execution& e) {
  // A zero or negative time becomes an empty string, which Omit::WhenEmpty then drops.
  auto time_text = [](int64_t ms) { return ms > 0 ? format_timestamp(ms) : std::string(); };
  Value metrics;
  if (e.has_metrics()) {
    const pb::ExecutionMetrics& m = e.metrics();
    // Built only when the message has metrics, so all-zero metrics still print while absent ones
    // stay a default Value.
    metrics = Value::record({
        {"ColdStartMs", "cold_start_ms", m.cold_start_ms()},
        {"ExecutionMs", "execution_ms", m.execution_ms()},
        {"MemoryUsedMB", "memory_used_mb", m.memory_used_mb()},
        {"WasWarm", "was_warm", m.was_warm()},
        {"CpuUsedMs", "cpu_used_ms", m.cpu_used_ms()},
    });
  }
  Value result;
  if (!e.result().empty()) result = Value(e.result());
  return Value::record({
      {"ID", "id", e.id()},
      {"AppID", "app_id", e.app_id()},
      {"AppName", "app_name", e.app_name(), Omit::WhenEmpty},
      {"Status", "status", execution_status_to_string(e.status())},
      {"Version", "app_version", e.function_version(), Omit::WhenEmpty},
      {"Result", "result", std::move(result), Omit::WhenEmpty},
      {"Error", "error", e.error(), Omit::WhenEmpty},
      {"Logs", "logs", e.logs(), Omit::WhenEmpty},
      {"StartedAt", "started_at", time_text(e.started_at_ms()), Omit::WhenEmpty},
      {"CompletedAt", "completed_at", time_text(e.completed_at_ms()), Omit::WhenEmpty},
      {"Metrics", "metrics", std::move(metrics), Omit::WhenEmpty},
  });
}

bool is_terminal_execution(int status) {
  // Pending and running are not final, nor is any value outside these three.
  return status == pb::EXECUTION_STATUS_COMPLETED || status == pb::EXECUTION_STATUS_FAILED ||
         status == pb::EXECUTION_STATUS_TIMEOUT;
}

}  // namespace rz::furnel
