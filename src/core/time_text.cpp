/*
 * Formats Unix seconds as text through broken_down, which picks gmtime_r or localtime_r by zone
 * and returns nullopt on failure. rfc3339 builds on the shared date layout, and both rfc3339_nano
 * and unix_count_text build on rfc3339.
 */
#include "core/time_text.h"

#include <cstdio>
#include <ctime>

namespace rz::time_text {

namespace {

std::optional<struct tm> broken_down(int64_t unix_seconds, Zone zone) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if ((zone == Zone::Utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return std::nullopt;
  return tm;
}

// "YYYY-MM-DD", `sep`, "HH:MM:SS".
std::string date_and_time(const struct tm& tm, char sep) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::optional<std::string> date_time(int64_t unix_seconds, Zone zone) {
  auto tm = broken_down(unix_seconds, zone);
  if (!tm) return std::nullopt;
  return date_and_time(*tm, ' ');
}

std::optional<std::string> rfc3339(int64_t unix_seconds, Zone zone) {
  auto parts = broken_down(unix_seconds, zone);
  if (!parts) return std::nullopt;
  const struct tm& tm = *parts;
  char buf[64];
  std::string out = date_and_time(tm, 'T');
  // A local zone whose offset is zero also gets "Z"; any other offset prints as +hh:mm or -hh:mm,
  // so -19800 gives "-05:30".
  const long off = zone == Zone::Utc ? 0 : tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + buf;
}

std::string unix_count_text(int64_t value) {
  constexpr int64_t kTenDigits = 1'000'000'000, kThirteenDigits = 1'000'000'000'000;
  // Values of ten to thirteen digits are read as seconds and those of thirteen to fourteen digits
  // as milliseconds, so 1700000000000 becomes 1700000000 seconds; anything else prints as a plain
  // number.
  if (value < kTenDigits || value >= 10 * kThirteenDigits) return std::to_string(value);
  const int64_t secs = value >= kThirteenDigits ? value / 1000 : value;
  tzset();  // localtime_r need not read TZ again
  const auto tm = broken_down(secs, Zone::Local);
  // Years outside 1990 to 2050 are taken as ordinary counts and print unchanged.
  if (!tm || tm->tm_year + 1900 < 1990 || tm->tm_year + 1900 > 2050) return std::to_string(value);
  return rfc3339(secs, Zone::Local).value_or(std::to_string(value));
}

std::optional<std::string> rfc3339_nano(int64_t unix_seconds, int32_t nanos, Zone zone) {
  auto text = rfc3339(unix_seconds, zone);
  if (!text || nanos <= 0 || nanos > 999999999) return text;
  char digits[16];
  // Nine digits, then trailing zeros stripped: 500000000 gives ".5". Because nanos is nonzero, the
  // loop stops before the dot.
  std::snprintf(digits, sizeof(digits), ".%09d", static_cast<int>(nanos));
  std::string fraction = digits;
  while (fraction.back() == '0') fraction.pop_back();
  // The fraction goes right after "Thh:mm:ss".
  text->insert(text->find('T') + 9, fraction);
  return text;
}

}  // namespace rz::time_text
