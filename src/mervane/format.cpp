/*
 * Turns the raw numbers that workflow commands display into short texts. Status numbers index two
 * fixed tables of word and colour and are painted through colour_word, which hands the colour's
 * SGR number to term::paint. Timestamps, durations and sizes are scaled at fixed thresholds, with
 * one_decimal printing the fractions. Uptime is split into days, hours and minutes. Token masking
 * is passed to text::mask_token with a four-asterisk mask.
 */
#include "mervane/format.h"

#include <cstdio>

#include "core/terminal.h"
#include "core/text.h"
#include "core/time_text.h"

namespace rz::mervane {
namespace {

struct StatusWord {
  std::string_view word;
  Colour colour;
};

// Indexed by the thread status number; entry 0 is never painted, because status_word turns zero
// away before indexing.
constexpr StatusWord kThreadStatus[] = {
    {"", Colour::Grey},  // 0: unspecified, shown as unknown
    {"pending", Colour::Yellow},  {"running", Colour::Cyan}, {"paused", Colour::Yellow},
    {"completed", Colour::Green}, {"failed", Colour::Red},   {"cancelled", Colour::Magenta},
};

constexpr StatusWord kStepStatus[] = {
    {"", Colour::Grey},           {"pending", Colour::Yellow}, {"running", Colour::Cyan},
    {"completed", Colour::Green}, {"failed", Colour::Red},     {"skipped", Colour::Grey},
};

template <size_t N>
std::string status_word(const StatusWord (&table)[N], int status) {
  // Rejects zero, negatives and anything past the table before indexing; thread status 7 against
  // seven entries gives plain "unknown".
  if (status <= 0 || static_cast<size_t>(status) >= N) return "unknown";
  return colour_word(table[status].colour, table[status].word);
}

std::string one_decimal(double value, const char* unit) {
  char buf[64];
  // %.1f rounds to nearest, so 59999 ms is 59.999 and prints as 60.0s rather than moving to
  // minutes.
  std::snprintf(buf, sizeof(buf), "%.1f%s", value, unit);
  return buf;
}

}  // namespace

std::string colour_word(Colour colour, std::string_view text) {
  return term::paint(std::to_string(static_cast<int>(colour)), text);
}

std::string thread_status_word(int status) { return status_word(kThreadStatus, status); }
std::string step_status_word(int status) { return status_word(kStepStatus, status); }

std::string format_timestamp(int64_t unix_ms) {
  if (unix_ms == 0) return "-";
  // Floor division: -1 ms is the last second of 1969, not 1970's first.
  int64_t seconds = unix_ms / 1000;
  // C++ division truncates toward zero: for -1 ms, -1/1000 is 0 and -1 % 1000 is -1, so seconds
  // becomes -1.
  if (unix_ms % 1000 < 0) --seconds;
  // Falls back to "-" when the conversion gives no text.
  return time_text::date_time(seconds, time_text::Zone::Local).value_or("-");
}

std::string format_duration(int64_t ms) {
  if (ms == 0) return "-";
  // Negatives land here too, since every negative is below 1000: -5 gives "-5ms".
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60000) return one_decimal(static_cast<double>(ms) / 1000.0, "s");
  // 150000 / 60000 = 2.5 gives "2.5m"; there is no hour unit, so long runs stay in minutes.
  return one_decimal(static_cast<double>(ms) / 60000.0, "m");
}

std::string format_bytes(int64_t bytes) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  // Checked from the largest unit down, so 1048575 stays in KB and rounds to "1024.0KB".
  if (bytes >= kGB) return one_decimal(static_cast<double>(bytes) / kGB, "GB");
  if (bytes >= kMB) return one_decimal(static_cast<double>(bytes) / kMB, "MB");
  if (bytes >= kKB) return one_decimal(static_cast<double>(bytes) / kKB, "KB");
  return std::to_string(bytes) + "B";
}

std::string format_uptime(int64_t seconds) {
  const int64_t hours = seconds / 3600;
  const int64_t minutes = (seconds / 60) % 60;
  // 90061 s gives hours 25, minutes 1501 % 60 = 1 and days 1, so "1d 1h 1m".
  const int64_t days = hours / 24;
  if (days > 0) {
    return std::to_string(days) + "d " + std::to_string(hours % 24) + "h " + std::to_string(minutes) + "m";
  }
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m";
}

std::string mask_token(std::string_view token) { return text::mask_token(token, "****"); }

}  // namespace rz::mervane
