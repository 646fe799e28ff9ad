#pragma once
// What commands assemble from flags: the runtime of a compile source,
// KEY=VALUE build arguments, and the payload of a run.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "furnel_common.pb.h"

namespace rz::furnel {

namespace pb = ::tavri::furnel::v1;

// The runtime for `name` (compared in lower case, not trimmed): "" and
// "python" give python with `toolchain` as version; "go" the native target
// with `toolchain` or "1.26"; "deno" the native target with `toolchain` or
// "2.7.11"; "rust" needs `rust_target` native or wasm (any case). Errors name
// the value as typed, in double quotes.
Result<pb::Runtime> build_runtime(std::string_view name, std::string_view rust_target,
                                  std::string_view toolchain);

// KEY=VALUE entries split at their first '='; the value may be empty or hold
// more '='; a later key replaces an earlier one. `flag` names the flag in the
// errors ("invalid --build-arg value \"x\" (expected KEY=VALUE)", "... (key
// cannot be empty)").
Result<std::map<std::string, std::string>> parse_key_value_args(const std::vector<std::string>& entries,
                                                                std::string_view flag);

// The payload of a run: the content of `payload_file` when it is named
// (read whole; "failed to read payload file: ..."), else `payload` as given.
// Not checked as JSON.
Result<std::string> read_payload(const std::string& payload, const std::string& payload_file);

}  // namespace rz::furnel
