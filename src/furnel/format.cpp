#include "furnel/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/terminal.h"
#include "furnel/convert.h"

namespace rz::furnel {

std::string format_timestamp(int64_t unix_ms, Zone zone) {
  if (unix_ms == 0) return "-";
  // Whole seconds, rounded toward the past as the instant's own second.
  int64_t secs = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --secs;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (zone == Zone::Utc) {
    gmtime_r(&t, &tm);
  } else {
    tzset();
    localtime_r(&t, &tm);
  }
  char date[64];
  std::snprintf(date, sizeof(date), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = zone == Zone::Utc ? 0 : tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  const long a = off < 0 ? -off : off;
  char zbuf[32];
  std::snprintf(zbuf, sizeof(zbuf), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(date) + zbuf;
}

std::string format_duration_ms(uint64_t ms) {
  char buf[64];
  if (ms < 1000) {
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "ms", ms);
  } else if (ms < 60000) {
    std::snprintf(buf, sizeof(buf), "%.1fs", static_cast<double>(ms) / 1000.0);
  } else {
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "m %" PRIu64 "s", ms / 60000, (ms % 60000) / 1000);
  }
  return buf;
}

std::string format_bytes(uint64_t bytes) {
  if (bytes == 0) return "0 B";
  static constexpr char kUnits[] = {'B', 'K', 'M', 'G', 'T', 'P', 'E'};
  double v = static_cast<double>(bytes);
  int unit = 0;
  while (v >= 1024 && unit < 6) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f %c", v, kUnits[unit]);
  return buf;
}

std::string truncate_id(std::string_view id, size_t n) {
  if (id.size() <= n) return std::string(id);
  return std::string(id.substr(0, n)) + "...";
}

std::string format_execution_status(int status) {
  const std::string word = execution_status_to_string(status);
  switch (status) {
    case 1:
      return term::paint("33", word);
    case 2:
      return term::paint("34", word);
    case 3:
      return term::paint("32", word);
    case 4:
    case 5:
      return term::paint("31", word);
    default:
      return word;
  }
}

}  // namespace rz::furnel
