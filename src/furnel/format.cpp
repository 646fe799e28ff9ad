/*
 * Turns raw numbers from the compute tree into display text with snprintf size buckets and the
 * shared time and terminal helpers. Execution status reuses the convert word table and only adds
 * colour chosen by the status number.
 */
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
  // Division truncates toward zero, so a negative time with a remainder is stepped back one
  // second: -1500 ms gives -1, then -2 s.
  if (unix_ms % 1000 < 0) --secs;
  // TZ may have changed since the last conversion (tests, MCP runs).
  if (zone == Zone::Local) tzset();
  // A second that rfc3339 cannot convert also prints "-".
  return time_text::rfc3339(secs, zone).value_or("-");
}

std::string format_duration_ms(uint64_t ms) {
  char buf[64];
  if (ms < 1000) {
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "ms", ms);
  } else if (ms < 60000) {
    // Example: 12345 ms gives "12.3s".
    std::snprintf(buf, sizeof(buf), "%.1fs", static_cast<double>(ms) / 1000.0);
  } else {
    // Minutes and seconds are truncated, not rounded: 125500 ms gives "2m 5s".
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "m %" PRIu64 "s", ms / 60000, (ms % 60000) / 1000);
  }
  return buf;
}

std::string format_bytes(uint64_t bytes) {
  if (bytes == 0) return "0 B";
  static constexpr char kUnits[] = {'B', 'K', 'M', 'G', 'T', 'P', 'E'};
  double v = static_cast<double>(bytes);
  int unit = 0;
  // The unit < 6 cap stops at E and keeps kUnits in range: 1536 gives "1.5 K", and 512 stays
  // "512.0 B".
  while (v >= 1024 && unit < 6) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f %c", v, kUnits[unit]);
  return buf;
}

std::string truncate_id(std::string_view id, size_t n) {
  // With n of 0, any non-empty id becomes just "...".
  if (id.size() <= n) return std::string(id);
  return std::string(id.substr(0, n)) + "...";
}

std::string format_execution_status(int status) {
  const std::string word = execution_status_to_string(status);
  // Colour follows the raw number, so it must stay in step with the numbering of
  // execution_status_to_string; failed (4) and timeout (5) share one colour.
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
