/*
 * Table-driven checks of unix_count_text: each case sets TZ, then compares the text produced for
 * one value. The cases cover offsets east and west of UTC, millisecond counts, values that fall
 * outside the digit rules and so come back as sent, and both sides of the 2050 local-year bound.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scoped.h"

namespace rz::time_text {
namespace {

// POSIX zone rules need no time-zone database on the machine.
constexpr const char* kUtc = "UTC0";
// POSIX offsets count west of UTC, so the minus sign here means a zone east of it.
constexpr const char* kIndia = "IST-5:30";  // +05:30
constexpr const char* kEastern = "EST5";    // -05:00

// 1700000000 is 2023-11-14T22:13:20Z.
TEST(UnixCountText, TimesInTheLocalZoneOtherCountsAsSent) {
  const struct Case {
    const char* name;
    const char* tz;
    int64_t value;
    std::string text;
  } cases[] = {
      {"seconds", kUtc, 1700000000, "2023-11-14T22:13:20Z"},
      {"east_of_utc", kIndia, 1700000000, "2023-11-15T03:43:20+05:30"},
      {"west_of_utc", kEastern, 1700000000, "2023-11-14T17:13:20-05:00"},
      {"offset_of_seconds", "XXX-00:00:30", 1700000009, "2023-11-14T22:13:59+00:00"},
      {"milliseconds_drop_fraction", kUtc, 1700000000999, "2023-11-14T22:13:20Z"},
      {"not_set", kUtc, 0, "0"},
      {"nine_digits", kUtc, 999999999, "999999999"},
      {"negative", kUtc, -1700000000, "-1700000000"},
      {"year_2286", kUtc, 9999999999, "9999999999"},
      {"twelve_digits", kUtc, 170000000000, "170000000000"},
      {"fourteen_digits", kUtc, 17000000000000, "17000000000000"},
      // The year rule looks at the local year: 2556144000 is 2051 in UTC.
      {"last_second_of_2050", kUtc, 2556143999, "2050-12-31T23:59:59Z"},
      {"first_second_of_2051", kUtc, 2556144000, "2556144000"},
      {"still_2050_west_of_utc", kEastern, 2556144000, "2050-12-31T19:00:00-05:00"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure reported in this iteration.
    SCOPED_TRACE(c.name);
    // Each case sets its own zone before the call, because the expected text depends on it.
    test::ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(unix_count_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace rz::time_text
