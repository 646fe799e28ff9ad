/*
 * Pins the text forms the commands print: durations, byte sizes, cut ids, timestamps in the local
 * or UTC zone, the enum parsers and their errors, enum words with their fallbacks, runtimes,
 * coloured statuses and masked tokens. Most tests run a table of inputs and expected texts in a
 * loop, streaming the input into each failure so a failing row names itself.
 */
#include "furnel/format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/terminal.h"
#include "core/text.h"
#include "furnel/convert.h"
#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

TEST(FormatTest, DurationsAndSizes) {
  // Below 1000 ms whole milliseconds; below 60000 ms seconds with one decimal, so 59999 rounds to
  // 60.0s; from 60000 on, minutes and seconds with no hour unit, as 3723000 ms = 3723 s = 62m 3s.
  const std::pair<uint64_t, const char*> durations[] = {
      {0, "0ms"},       {999, "999ms"},   {1000, "1.0s"},      {1500, "1.5s"},
      {59999, "60.0s"}, {60000, "1m 0s"}, {3723000, "62m 3s"},
  };
  for (const auto& [ms, want] : durations) EXPECT_EQ(format_duration_ms(ms), want) << ms;

  // Units step by 1024 and zero alone has no decimal: 1536 / 1024 = 1.5 K, and UINT64_MAX, just
  // under 16 × 2^60, rounds to 16.0 E, so the top unit is reached without overflow.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},      {1, "1.0 B"},       {1023, "1023.0 B"},    {1024, "1.0 K"},
      {1536, "1.5 K"}, {1048576, "1.0 M"}, {1ull << 40, "1.0 T"}, {UINT64_MAX, "16.0 E"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(format_bytes(n), want) << n;

  // A longer id keeps its first 12 characters plus an ellipsis; exactly 12 is left alone.
  EXPECT_EQ(truncate_id("0123456789abcdefghij", 12), "0123456789ab...");
  EXPECT_EQ(truncate_id("0123456789ab", 12), "0123456789ab");
}

TEST(FormatTest, TimestampsFollowTheZone) {
  const int64_t ms = 1700000000123;  // 2023-11-14T22:13:20.123Z
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", "2023-11-14T22:13:20Z"},
      {"Europe/Berlin", "2023-11-14T23:13:20+01:00"},
      {"America/St_Johns", "2023-11-14T18:43:20-03:30"},
      {"Asia/Kolkata", "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& c : cases) {
    // TZ is set for each row and restored when the scope ends, so the default zone follows it; the
    // half-hour offsets check that the offset's minutes are printed.
    test::ScopedEnv tz("TZ", std::string(c.tz));
    EXPECT_EQ(format_timestamp(ms), c.want) << c.tz;
    // Zone::Utc ignores TZ, so this text is the same in every row.
    EXPECT_EQ(format_timestamp(ms, Zone::Utc), "2023-11-14T22:13:20Z") << c.tz;
  }
  test::ScopedEnv tz("TZ", std::string("UTC"));
  // Zero means unset and prints as a dash, not as the epoch.
  EXPECT_EQ(format_timestamp(0), "-");
  EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59Z") << "before 1970 the second is the earlier one";
}

TEST(FormatTest, Parsers) {
  struct Case {
    // Each parser is adapted to Result<int> so one table can hold rows for four different enum
    // types.
    std::function<Result<int>(std::string_view)> parse;
    const char* input;
    int want;           // when ok
    const char* error;  // when not
  };
  auto tier = [](std::string_view s) -> Result<int> {
    auto r = parse_resource_tier(s);
    return r ? Result<int>(*r) : Result<int>(r.error());
  };
  auto storage = [](std::string_view s) -> Result<int> {
    auto r = parse_storage_mode(s);
    return r ? Result<int>(*r) : Result<int>(r.error());
  };
  auto autonomous = [](std::string_view s) -> Result<int> {
    auto r = parse_autonomous_mode(s);
    return r ? Result<int>(*r) : Result<int>(r.error());
  };
  auto build = [](std::string_view s) -> Result<int> {
    auto r = parse_build_status(s);
    return r ? Result<int>(*r) : Result<int>(r.error());
  };
  // Case is ignored; for the tier an empty string and "Default" give 0 and digits are refused;
  // "unspecified" is a storage word but "default" is not; only the "cancelled" spelling parses.
  // The last row checks that the error quotes its input with the quote and newline escaped.
  const Case cases[] = {
      {tier, "LARGE", 3, nullptr},
      {tier, "Default", 0, nullptr},
      {tier, "", 0, nullptr},
      {tier, "xlarge", 4, nullptr},
      {tier, "Huge", 0, "invalid resource tier \"Huge\" (valid: small, medium, large, xlarge)"},
      {tier, "2", 0, "invalid resource tier \"2\" (valid: small, medium, large, xlarge)"},
      {storage, "TTL", 3, nullptr},
      {storage, "unspecified", 0, nullptr},
      {storage, "default", 0, "invalid storage mode \"default\" (valid: persistent, ephemeral, ttl)"},
      {autonomous, "Tier-Only", 3, nullptr},
      {autonomous, "scale-only", 4, nullptr},
      {autonomous, "sometimes", 0,
       "invalid autonomous mode \"sometimes\" (valid: disabled, enabled, tier-only, scale-only)"},
      {build, "Cancelled", 5, nullptr},
      {build, "canceled", 0,
       "invalid build status \"canceled\" (valid: pending, running, succeeded, failed, cancelled)"},
      {build, "a\"b\n", 0,
       "invalid build status \"a\\\"b\\n\" (valid: pending, running, succeeded, failed, cancelled)"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.input);
    if (c.error == nullptr) {
      // ASSERT ends the whole test at the first row with the wrong outcome, so *r is never read
      // from an error.
      ASSERT_TRUE(r) << c.input << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(FormatTest, WordsAndTheirFallbacks) {
  // Values outside a table fall back to that table's word: "unknown" for most, "default" for the
  // tier (0 too), "unspecified" for the autonomous mode.
  EXPECT_EQ(deployment_state_to_string(8), "created");
  EXPECT_EQ(deployment_state_to_string(9), "unknown");
  EXPECT_EQ(resource_tier_to_string(2), "medium");
  EXPECT_EQ(resource_tier_to_string(7), "default");
  EXPECT_EQ(resource_tier_to_string(0), "default");
  EXPECT_EQ(storage_mode_to_string(0), "unspecified");
  EXPECT_EQ(autonomous_mode_to_string(4), "scale-only");
  EXPECT_EQ(autonomous_mode_to_string(9), "unspecified");
  EXPECT_EQ(execution_status_to_string(5), "timeout");
  EXPECT_EQ(execution_status_to_string(0), "unknown");
  EXPECT_EQ(version_status_to_string(4), "superseded");
  EXPECT_EQ(version_status_to_string(6), "unknown");
  EXPECT_EQ(build_status_to_string(5), "cancelled");
  EXPECT_EQ(build_status_to_string(-1), "unknown");

  pb::Runtime rt;
  EXPECT_EQ(runtime_to_string(nullptr), "unknown");
  EXPECT_EQ(runtime_to_string(&rt), "unknown");
  rt.mutable_go()->set_toolchain_version("1.22");
  EXPECT_EQ(runtime_to_string(&rt), "go:1.22");
  // Each mutable_ call switches the oneof and drops the previous kind, so the go version no longer
  // shows; a Rust target adds a suffix only when specified.
  rt.mutable_deno();
  EXPECT_EQ(runtime_to_string(&rt), "deno");
  rt.mutable_rust()->set_target(pb::RUST_COMPILATION_TARGET_WASM);
  EXPECT_EQ(runtime_to_string(&rt), "rust:wasm");
  rt.mutable_rust()->set_target(pb::RUST_COMPILATION_TARGET_UNSPECIFIED);
  EXPECT_EQ(runtime_to_string(&rt), "rust");
  rt.mutable_python()->set_version("3.12");
  EXPECT_EQ(runtime_to_string(&rt), "python:3.12");
}

TEST(FormatTest, ExecutionStatusColours) {
  // With colours forced on, known statuses come wrapped in escape sequences; an unknown one stays
  // plain.
  term::set_colors_for_test(true);
  EXPECT_EQ(format_execution_status(1), "\x1b[33mpending\x1b[0m");
  EXPECT_EQ(format_execution_status(2), "\x1b[34mrunning\x1b[0m");
  EXPECT_EQ(format_execution_status(3), "\x1b[32mcompleted\x1b[0m");
  EXPECT_EQ(format_execution_status(5), "\x1b[31mtimeout\x1b[0m");
  EXPECT_EQ(format_execution_status(42), "unknown");
  term::set_colors_for_test(false);
  EXPECT_EQ(format_execution_status(4), "failed");
}

TEST(FormatTest, TokenMask) {
  // Up to eight characters become three asterisks and empty stays empty; from nine on, the first
  // four and last four are kept around an ellipsis.
  EXPECT_EQ(text::mask_token(""), "");
  EXPECT_EQ(text::mask_token("a"), "***");
  EXPECT_EQ(text::mask_token("12345678"), "***");
  EXPECT_EQ(text::mask_token("123456789"), "1234...6789");
  EXPECT_EQ(text::mask_token("eyJhbGciOi.payload.sig-tail"), "eyJh...tail");
}

}  // namespace
}  // namespace rz::furnel
