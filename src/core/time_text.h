#pragma once
// Points in time as RFC 3339 text, the one form every tree shows them in.
#include <cstdint>
#include <optional>
#include <string>

namespace rz::time_text {

enum class Zone { Local, Utc };

// Unix seconds as "2023-11-14T23:13:20+01:00" in whole seconds: in the
// local zone (TZ as last read by tzset) or in UTC, "Z" for a zero offset.
// nullopt when the C library cannot convert the time.
std::optional<std::string> rfc3339(int64_t unix_seconds, Zone zone);

// As rfc3339, with `nanos` (0..999999999) as a fraction of up to nine
// digits, trailing zeros dropped and left out when zero
// ("2023-11-14T23:13:20.5+01:00"). nullopt as rfc3339.
std::optional<std::string> rfc3339_nano(int64_t unix_seconds, int32_t nanos, Zone zone);

// A time field whose unit the service leaves open, as it is shown: 10 to 12
// digits count Unix seconds, 13 digits milliseconds (the fraction dropped);
// such a time whose local year lies in 1990..2050 is rfc3339 text in the
// local zone. Any other value (0 for "not set", a negative one) is the
// decimal number as sent.
std::string unix_count_text(int64_t value);

// Unix seconds as "2023-11-14 23:13:20" (no zone shown), in `zone`.
// nullopt when the C library cannot convert the time.
std::optional<std::string> date_time(int64_t unix_seconds, Zone zone);

}  // namespace rz::time_text
