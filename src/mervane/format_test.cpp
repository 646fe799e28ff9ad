/*
 * Checks the formatting helpers against tables of inputs and expected texts, the timestamps under
 * a fixed TZ, and the status words with colours first on, then off.
 */
#include "mervane/format.h"

#include <gtest/gtest.h>
#include <time.h>

#include "core/terminal.h"
#include "tests/support/scoped.h"

namespace rz::mervane {
namespace {

TEST(Format, Numbers) {
  // 59999 is the rounding edge: it reads 60.0s, still in seconds, because the unit is chosen
  // before rounding.
  const std::pair<int64_t, const char*> durations[] = {{0, "-"},        {999, "999ms"},  {-5, "-5ms"},
                                                       {1000, "1.0s"},  {1500, "1.5s"},  {59999, "60.0s"},
                                                       {60000, "1.0m"}, {150000, "2.5m"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(format_duration(ms), text) << ms;

  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0B"},          {512, "512B"},         {1023, "1023B"},
      {1024, "1.0KB"},    {1536, "1.5KB"},       {1048575, "1024.0KB"},
      {1048576, "1.0MB"}, {1073741824, "1.0GB"}, {-5, "-5B"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(format_bytes(n), text) << n;

  const std::pair<int64_t, const char*> uptimes[] = {
      {0, "0m"}, {59, "0m"}, {3600, "1h 0m"}, {86400, "1d 0h 0m"}, {90061, "1d 1h 1m"}};
  for (const auto& [s, text] : uptimes) EXPECT_EQ(format_uptime(s), text) << s;

  const std::pair<const char*, const char*> tokens[] = {
      {"", ""}, {"abc", "****"}, {"12345678", "****"}, {"123456789", "1234...6789"}};
  for (const auto& [t, text] : tokens) EXPECT_EQ(mask_token(t), text) << t;
}

TEST(Format, Timestamps) {
  // TZ is fixed so local time is predictable; tzset makes the C library read the changed variable.
  test::ScopedEnv tz("TZ", "Asia/Tokyo");
  ::tzset();
  EXPECT_EQ(format_timestamp(0), "-");
  // The trailing 999 ms is dropped, not rounded up; Tokyo shows nine hours ahead of the UTC case
  // below.
  EXPECT_EQ(format_timestamp(1700000000999), "2023-11-15 07:13:20");
  // -1 ms floors to second -1, which in Tokyo is one second before 09:00.
  EXPECT_EQ(format_timestamp(-1), "1970-01-01 08:59:59") << "before 1970, floor of the second";
  {
    test::ScopedEnv utc("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(format_timestamp(1700000000000), "2023-11-14 22:13:20");
  }
  ::tzset();
}

TEST(Format, StatusWords) {
  // With colours on, the expected strings carry the table's SGR numbers, such as 36 for running.
  term::set_colors_for_test(true);
  EXPECT_EQ(thread_status_word(2), "\x1b[36mrunning\x1b[0m");
  EXPECT_EQ(thread_status_word(6), "\x1b[35mcancelled\x1b[0m");
  EXPECT_EQ(step_status_word(5), "\x1b[90mskipped\x1b[0m");
  // Zero is the unspecified slot and stays uncoloured even with colours on.
  EXPECT_EQ(thread_status_word(0), "unknown");
  EXPECT_EQ(step_status_word(9), "unknown");
  term::set_colors_for_test(false);
  EXPECT_EQ(thread_status_word(4), "completed");
}

}  // namespace
}  // namespace rz::mervane
