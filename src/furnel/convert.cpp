/*
 * Converts the compute protocol's enumeration numbers to words and back. Parsers lower-case the
 * input, map their "not set" words to 0, look the rest up in a word-to-number table and cast the
 * number to the protobuf enum. Printers scan a table for the number and fall back to a fixed word.
 * The tier, storage, autonomous and build tables are shared by both directions. runtime_to_string
 * reads the Runtime oneof instead of a table and adds any version after a colon.
 */
#include "furnel/convert.h"

#include <initializer_list>
#include <utility>

#include "cli/value_text.h"
#include "core/text.h"

namespace rz::furnel {
namespace {

using Words = std::initializer_list<std::pair<const char*, int>>;

// Looks `text` up in lower case; `zero` lists the words meaning "not set".
Result<int> parse_word(std::string_view text, Words words, std::initializer_list<const char*> zero,
                       const char* what, const char* valid) {
  // Lower-casing once up front lets "Small" and "SMALL" both match "small", while the error below
  // still quotes `text` as it was given.
  const std::string w = rz::text::to_lower(text);
  // Zero words are tested before the table, so parse_resource_tier("Default") gives 0 and the
  // table is never searched.
  for (const char* z : zero) {
    if (w == z) return 0;
  }
  for (const auto& [word, number] : words) {
    if (w == word) return number;
  }
  // No match is an error, not 0: parse_storage_mode("disk") fails with "invalid storage mode", the
  // quoted input and "(valid: persistent, ephemeral, ttl)".
  return Error(std::string("invalid ") + what + " " + cli::value_text::quote(text) + " (valid: " + valid +
               ")");
}

// Reverse lookup returns the first word paired with n, so 0, negative numbers and numbers not in
// the table all get the fallback.
std::string word_of(int n, Words words, const char* fallback) {
  for (const auto& [word, number] : words) {
    if (n == number) return word;
  }
  return fallback;
}

// Each table serves both parsing and printing, so a word added here is accepted and printed alike;
// its number is cast to the enum unchanged and must equal the protocol's value for that word.
constexpr Words kTiers = {{"small", 1}, {"medium", 2}, {"large", 3}, {"xlarge", 4}};
constexpr Words kStorage = {{"persistent", 1}, {"ephemeral", 2}, {"ttl", 3}};
constexpr Words kAutonomous = {{"disabled", 1}, {"enabled", 2}, {"tier-only", 3}, {"scale-only", 4}};
constexpr Words kBuild = {{"pending", 1}, {"running", 2}, {"succeeded", 3}, {"failed", 4}, {"cancelled", 5}};

// An error passes through untouched; otherwise the int is cast, and the 0 from a zero word becomes
// the enum's zero value.
template <class E>
Result<E> as_enum(Result<int> r) {
  if (!r) return r.error();
  return static_cast<E>(*r);
}

}  // namespace

// Only this parser also takes "default", the word resource_tier_to_string prints for 0, so a
// printed tier parses back to the same value.
Result<pb::ResourceTier> parse_resource_tier(std::string_view text) {
  return as_enum<pb::ResourceTier>(parse_word(text, kTiers, {"", "default", "unspecified"}, "resource tier",
                                              "small, medium, large, xlarge"));
}

Result<pb::StorageMode> parse_storage_mode(std::string_view text) {
  return as_enum<pb::StorageMode>(
      parse_word(text, kStorage, {"", "unspecified"}, "storage mode", "persistent, ephemeral, ttl"));
}

Result<pb::AutonomousMode> parse_autonomous_mode(std::string_view text) {
  return as_enum<pb::AutonomousMode>(parse_word(text, kAutonomous, {"", "unspecified"}, "autonomous mode",
                                                "disabled, enabled, tier-only, scale-only"));
}

Result<pb::BuildStatus> parse_build_status(std::string_view text) {
  return as_enum<pb::BuildStatus>(parse_word(text, kBuild, {"", "unspecified"}, "build status",
                                             "pending, running, succeeded, failed, cancelled"));
}

// Tables used only for printing are written inline at their single caller.
std::string deployment_state_to_string(int state) {
  return word_of(state,
                 {{"provisioning", 1},
                  {"deployed", 2},
                  {"cold", 3},
                  {"archived", 4},
                  {"activating", 5},
                  {"failed", 6},
                  {"compiling", 7},
                  {"created", 8}},
                 "unknown");
}

// Each fallback here is also a zero word of the matching parser, so printing 0 and parsing the
// result gives 0 again.
std::string resource_tier_to_string(int tier) { return word_of(tier, kTiers, "default"); }
std::string storage_mode_to_string(int mode) { return word_of(mode, kStorage, "unspecified"); }
std::string autonomous_mode_to_string(int mode) { return word_of(mode, kAutonomous, "unspecified"); }

std::string execution_status_to_string(int status) {
  return word_of(status, {{"pending", 1}, {"running", 2}, {"completed", 3}, {"failed", 4}, {"timeout", 5}},
                 "unknown");
}

std::string version_status_to_string(int status) {
  return word_of(status, {{"compiling", 1}, {"draft", 2}, {"active", 3}, {"superseded", 4}, {"failed", 5}},
                 "unknown");
}

std::string build_status_to_string(int status) { return word_of(status, kBuild, "unknown"); }

std::string runtime_to_string(const pb::Runtime* runtime) {
  if (runtime == nullptr) return "unknown";
  // An empty version leaves the bare name: Deno with version "" prints "deno", and with "1.40"
  // prints "deno:1.40".
  auto with_version = [](const char* name, const std::string& version) {
    return version.empty() ? std::string(name) : std::string(name) + ":" + version;
  };
  switch (runtime->runtime_case()) {
    case pb::Runtime::kGo:
      return with_version("go", runtime->go().toolchain_version());
    case pb::Runtime::kDeno:
      return with_version("deno", runtime->deno().version());
    case pb::Runtime::kRust:
      // Rust carries a compilation target instead of a version; an unspecified or unrecognised
      // target prints plain "rust".
      switch (runtime->rust().target()) {
        case pb::RUST_COMPILATION_TARGET_NATIVE:
          return "rust:native";
        case pb::RUST_COMPILATION_TARGET_WASM:
          return "rust:wasm";
        default:
          return "rust";
      }
    case pb::Runtime::kPython:
      return with_version("python", runtime->python().version());
    // The unset case breaks out to the shared "unknown" below, and so does any oneof case not
    // listed.
    case pb::Runtime::RUNTIME_NOT_SET:
      break;
  }
  return "unknown";
}

}  // namespace rz::furnel
