/*
 * Converts flag values into what furnel commands send: a pb::Runtime picked by a lower-cased
 * runtime name, a map from KEY=VALUE entries, and a run's payload text. The three functions share
 * no state. Each returns a Result that fails at the first bad value and quotes it through
 * cli::value_text::quote.
 */
#include "furnel/code_source.h"

#include "cli/value_text.h"
#include "core/files.h"
#include "core/text.h"

namespace rz::furnel {

Result<pb::Runtime> build_runtime(std::string_view name, std::string_view rust_target,
                                  std::string_view toolchain) {
  pb::Runtime runtime;
  const std::string lower = text::to_lower(name);
  // The python branch sets the python message even when `toolchain` is empty, so the runtime still
  // selects python (the test's text form is "python { }").
  if (lower.empty() || lower == "python") {
    runtime.mutable_python()->set_version(std::string(toolchain));
  } else if (lower == "go") {
    auto* go = runtime.mutable_go();
    go->set_target(pb::COMPILATION_TARGET_NATIVE);
    go->set_toolchain_version(toolchain.empty() ? "1.26" : std::string(toolchain));
  } else if (lower == "deno") {
    auto* deno = runtime.mutable_deno();
    deno->set_target(pb::COMPILATION_TARGET_NATIVE);
    deno->set_version(toolchain.empty() ? "2.7.11" : std::string(toolchain));
  } else if (lower == "rust") {
    // Only the comparison uses the lower-cased copy; an error quotes `rust_target` as typed, so
    // "ARM" is reported as "ARM".
    const std::string target = text::to_lower(rust_target);
    auto* rust = runtime.mutable_rust();
    if (target.empty()) {
      return Error("--rust-target is required when --runtime is rust (valid: native, wasm)");
    } else if (target == "native") {
      rust->set_target(pb::RUST_COMPILATION_TARGET_NATIVE);
    } else if (target == "wasm") {
      rust->set_target(pb::RUST_COMPILATION_TARGET_WASM);
    } else {
      return Error("invalid rust target " + cli::value_text::quote(rust_target) + " (valid: native, wasm)");
    }
    // Unlike go and deno, rust has no fallback version: an empty toolchain leaves
    // toolchain_version empty.
    rust->set_toolchain_version(std::string(toolchain));
  } else {
    return Error("invalid runtime " + cli::value_text::quote(name) + " (valid: python, rust, go, deno)");
  }
  return runtime;
}

Result<std::map<std::string, std::string>> parse_key_value_args(const std::vector<std::string>& entries,
                                                                std::string_view flag) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      return Error("invalid " + std::string(flag) + " value " + cli::value_text::quote(entry) +
                   " (expected KEY=VALUE)");
    }
    // A bad entry fails the whole call and drops the map built so far, so "A=1" before "=v" still
    // gives an error.
    if (eq == 0) {
      return Error("invalid " + std::string(flag) + " value " + cli::value_text::quote(entry) +
                   " (key cannot be empty)");
    }
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

Result<std::string> read_payload(const std::string& payload, const std::string& payload_file) {
  // A named file wins over `payload`: when both are given, the inline text is ignored.
  if (payload_file.empty()) return payload;
  auto data = files::read_file(payload_file);
  if (!data) return Error::wrap("failed to read payload file: ", data.error());
  return std::move(*data);
}

}  // namespace rz::furnel
