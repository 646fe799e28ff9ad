/*
 * Table-driven tests for build_runtime and parse_key_value_args. Each case's expected result is
 * one string: either the runtime's ShortDebugString, or "error: " plus the error text, so
 * successes and failures sit in one table.
 */
#include "furnel/code_source.h"

#include <gtest/gtest.h>

namespace rz::furnel {
namespace {

TEST(BuildRuntime, Choices) {
  struct Case {
    const char *name, *target, *toolchain;
    std::string want;  // the runtime's text form, or "error: ..."
  };
  // Mixed-case names and targets ("GO", "Rust", "WASM") pass, but a leading space (" python") does
  // not, as names are not trimmed. Empty toolchains show the go and deno defaults.
  const Case cases[] = {
      {"", "", "", "python { }"},
      {"python", "", "3.12", "python { version: \"3.12\" }"},
      {"GO", "", "", "go { target: COMPILATION_TARGET_NATIVE toolchain_version: \"1.26\" }"},
      {"go", "", "1.22", "go { target: COMPILATION_TARGET_NATIVE toolchain_version: \"1.22\" }"},
      {"deno", "", "", "deno { target: COMPILATION_TARGET_NATIVE version: \"2.7.11\" }"},
      {"deno", "", "2.0", "deno { target: COMPILATION_TARGET_NATIVE version: \"2.0\" }"},
      {"rust", "WASM", "", "rust { target: RUST_COMPILATION_TARGET_WASM }"},
      {"Rust", "native", "1.80",
       "rust { target: RUST_COMPILATION_TARGET_NATIVE toolchain_version: \"1.80\" }"},
      {"rust", "", "", "error: --rust-target is required when --runtime is rust (valid: native, wasm)"},
      {"rust", "arm", "", "error: invalid rust target \"arm\" (valid: native, wasm)"},
      {" python", "", "", "error: invalid runtime \" python\" (valid: python, rust, go, deno)"},
      {"node", "", "", "error: invalid runtime \"node\" (valid: python, rust, go, deno)"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case's runtime name to any failure reported in this iteration.
    SCOPED_TRACE(c.name);
    auto r = build_runtime(c.name, c.target, c.toolchain);
    EXPECT_EQ(r ? r->ShortDebugString() : "error: " + r.error().text(), c.want);
  }
}

TEST(ParseKeyValueArgs, EntriesAndErrors) {
  // "A=2" replaces "A=1", "B=x=y" keeps the later '=' in its value, and "C=" gives an empty value;
  // the empty list gives an empty map.
  auto ok = parse_key_value_args({"A=1", "B=x=y", "C=", "A=2"}, "--build-arg");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
  EXPECT_TRUE(parse_key_value_args({}, "--build-arg")->empty());

  // The valid "A=1" before "=v" does not save the call: the first bad entry fails it.
  auto empty_key = parse_key_value_args({"A=1", "=v"}, "--build-arg");
  ASSERT_FALSE(empty_key.ok());
  EXPECT_EQ(empty_key.error().text(), "invalid --build-arg value \"=v\" (key cannot be empty)");
  auto no_eq = parse_key_value_args({"A"}, "--build-arg");
  ASSERT_FALSE(no_eq.ok());
  EXPECT_EQ(no_eq.error().text(), "invalid --build-arg value \"A\" (expected KEY=VALUE)");
}

}  // namespace
}  // namespace rz::furnel
