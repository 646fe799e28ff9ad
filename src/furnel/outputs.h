#pragma once
// Printed forms shared by several command groups: the draft map and the
// execution record.
#include "core/value.h"
#include "furnel_common.pb.h"
#include "furnel_compute.pb.h"

namespace rz::furnel {

namespace pb = ::tavri::furnel::v1;

// {"status": "no draft"} for a null draft; otherwise status and code_hash,
// plus deploy_id, error, image_ref, created_at and last_deployment_at when
// set (times as local RFC 3339). A map: keys print sorted in every format.
Value draft_info_to_output(const pb::DraftInfo* draft);

// The execution as a record (ExecutionOutput): id, app_id, app_name, status,
// app_version, result (the bytes as text), error, logs, started_at,
// completed_at, metrics (MetricsOut: cold_start_ms, execution_ms,
// memory_used_mb, was_warm, cpu_used_ms). JSON leaves out the empty optional
// fields; YAML writes every field, a missing result or metrics as null.
Value execution_from_proto(const pb::Execution& execution);

// Completed, failed or timed out: an execution that will not change again.
bool is_terminal_execution(int status);

}  // namespace rz::furnel
