#pragma once
// Words for the compute protocol's enumerations, both ways. Parsers compare
// in lower case and quote the input as typed in their errors; the word
// functions take the raw number, so values unknown to this build still get
// the row's fallback word.
#include <string>
#include <string_view>

#include "core/error.h"
#include "furnel_build.pb.h"
#include "furnel_common.pb.h"

namespace rz::furnel {

namespace pb = ::tavri::furnel::v1;

// "small" "medium" "large" "xlarge"; "", "default", "unspecified" give 0.
Result<pb::ResourceTier> parse_resource_tier(std::string_view text);
// "persistent" "ephemeral" "ttl"; "", "unspecified" give 0.
Result<pb::StorageMode> parse_storage_mode(std::string_view text);
// "disabled" "enabled" "tier-only" "scale-only"; "", "unspecified" give 0.
Result<pb::AutonomousMode> parse_autonomous_mode(std::string_view text);
// "pending" "running" "succeeded" "failed" "cancelled"; "", "unspecified" give 0.
Result<pb::BuildStatus> parse_build_status(std::string_view text);

std::string deployment_state_to_string(int state);   // else "unknown"
std::string resource_tier_to_string(int tier);       // else "default"
std::string storage_mode_to_string(int mode);        // else "unspecified"
std::string autonomous_mode_to_string(int mode);     // else "unspecified"
std::string execution_status_to_string(int status);  // else "unknown"
std::string version_status_to_string(int status);    // else "unknown"
std::string build_status_to_string(int status);      // else "unknown"

// "go"/"go:<toolchain>", "deno"/"deno:<version>", "rust:native",
// "rust:wasm" or "rust", "python"/"python:<version>"; "unknown" when no
// runtime is set (or `runtime` is null).
std::string runtime_to_string(const pb::Runtime* runtime);

}  // namespace rz::furnel
