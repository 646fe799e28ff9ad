#include "shell/interceptors.h"

#include <cstring>
#include <ctime>
#include <optional>

#include "core/json_render.h"
#include "core/output.h"
#include "core/terminal.h"

namespace rz::shell {
namespace {

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Characters of an upper-case header word.
bool is_header_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/' ||
         c == ':';
}

// White space between header words (a newline cannot occur inside a line).
bool is_header_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n'; }

// RFC 3339 text of `secs` in the local zone, or empty when the local year is
// outside 1990..2050. Where the zone's offset is a whole number of minutes
// and it counts no leap seconds, a minute starts at a local second 0 and
// changes offset only on a minute boundary, so one conversion serves a whole
// UTC minute: only the seconds differ. That keeps large tables of timestamps
// fast. Elsewhere (an offset of so many seconds, a right/ zone) each
// distinct second is converted.
class LocalTimes {
 public:
  LocalTimes() { tzset(); }

  const std::string& format(long long secs) {
    const long long minute = secs / 60;  // secs is positive
    if (!has_minute_ || minute != minute_) {
      has_minute_ = true;
      minute_ = minute;
      Converted start = convert(minute * 60);
      minute_text_ = std::move(start.text);
      minute_aligned_ = start.second == 0 && start.offset % 60 == 0;
    }
    if (!minute_aligned_) {
      if (!has_second_ || secs != second_) {
        has_second_ = true;
        second_ = secs;
        second_text_ = convert(secs).text;
      }
      return second_text_;
    }
    text_ = minute_text_;
    if (!text_.empty()) {
      const int sec = static_cast<int>(secs % 60);
      text_[17] = static_cast<char>('0' + sec / 10);
      text_[18] = static_cast<char>('0' + sec % 10);
    }
    return text_;
  }

 private:
  struct Converted {
    std::string text;
    int second = 0;   // the local second of the minute
    long offset = 0;  // seconds east of UTC
  };

  static Converted convert(long long secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return {};
    Converted out{{}, tm.tm_sec, tm.tm_gmtoff};
    int year = tm.tm_year + 1900;
    if (year < 1990 || year > 2050) return out;
    char buf[48];
    long off = tm.tm_gmtoff;
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.text.assign(buf, static_cast<size_t>(n));
    if (off == 0) {
      out.text.push_back('Z');
    } else {
      long a = off < 0 ? -off : off;
      n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
      out.text.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  bool has_minute_ = false;
  long long minute_ = 0;
  std::string minute_text_;
  bool minute_aligned_ = true;
  bool has_second_ = false;
  long long second_ = 0;
  std::string second_text_;
  std::string text_;
};

struct Installed {
  bool active = false;
  size_t base_depth = 0;
  // Set by the JSON layer's transform, read by the timestamp layer's, which
  // runs right after it (see rewrite_timestamps).
  bool json_rendered = false;
};
Installed g_installed;

}  // namespace

std::string render_json_capture(std::string&& capture, bool colors, bool* rendered) {
  if (rendered) *rendered = false;
  if (capture.empty()) return std::move(capture);
  auto doc = json::rerender(capture, json::RenderOptions{.colors = colors});
  if (!doc) return std::move(capture);
  if (rendered) *rendered = true;
  return std::move(*doc);
}

std::string rewrite_timestamps(std::string&& capture, bool capture_was_json) {
  const std::string& s = capture;
  const size_t n = s.size();
  std::string out;
  size_t copied = 0;  // s[0, copied) is already in `out`
  bool touched = false;
  std::optional<LocalTimes> times;  // made at the first candidate
  bool in_string = false;
  bool escaped = false;
  size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (!is_word(c)) {
      if (capture_was_json) {
        if (escaped) {
          escaped = false;
        } else if (in_string && c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = !in_string;
        }
      }
      ++i;
      continue;
    }
    // A word: its start follows a non-word byte (or the start), so both of
    // its ends are word boundaries.
    escaped = false;
    size_t start = i;
    bool digits = true;
    while (i < n && is_word(s[i])) {
      if (s[i] < '0' || s[i] > '9') digits = false;
      ++i;
    }
    size_t len = i - start;
    if (!digits || len < 10 || len > 13 || s[start] == '0') continue;
    if (capture_was_json && !in_string) continue;
    long long v = 0;
    for (size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (!times) times.emplace();
    const std::string& text = times->format(len == 13 ? v / 1000 : v);
    if (text.empty()) continue;
    if (!touched) {
      // A rewrite adds at most 15 bytes to 10 digits; unused room costs
      // no memory until it is touched.
      out.reserve(n + n / 2);
      touched = true;
    }
    out.append(s, copied, start - copied);
    out.append(text);
    copied = i;
  }
  if (!touched) return std::move(capture);
  out.append(s, copied, n - copied);
  return out;
}

std::string colour_header_lines(std::string&& capture) {
  const std::string& s = capture;
  const size_t n = s.size();
  std::string out;
  bool touched = false;
  size_t copied = 0;
  size_t line = 0;
  while (line <= n) {
    const char* nl = static_cast<const char*>(std::memchr(s.data() + line, '\n', n - line));
    size_t end = nl ? static_cast<size_t>(nl - s.data()) : n;
    // The test ignores trailing spaces, tabs and carriage returns.
    size_t e = end;
    while (e > line && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    bool header = false;
    if (e > line && is_header_char(s[line])) {
      size_t i = line;
      int words = 0;
      header = true;
      while (i < e) {
        if (!is_header_char(s[i])) {
          header = false;
          break;
        }
        while (i < e && is_header_char(s[i])) ++i;
        ++words;
        if (i == e) break;
        if (!is_header_space(s[i])) {
          header = false;
          break;
        }
        while (i < e && is_header_space(s[i])) ++i;
      }
      header = header && words >= 2;
    }
    if (header) {
      if (!touched) {
        out.reserve(n + 64);
        touched = true;
      }
      out.append(s, copied, line - copied);
      // Every run in the whole line, white space (and any CR) kept as is.
      size_t i = line;
      while (i < end) {
        if (!is_header_char(s[i])) {
          out.push_back(s[i++]);
          continue;
        }
        size_t w = i;
        while (i < end && is_header_char(s[i])) ++i;
        out.append("\x1b[96;1m").append(s, w, i - w).append("\x1b[0;22m");
      }
      copied = end;
    }
    if (!nl) break;
    line = end + 1;
  }
  if (!touched) return std::move(capture);
  out.append(s, copied, n - copied);
  return out;
}

// A layer's transform: on any failure the capture passes unchanged rather
// than being lost.
template <class F>
out::Transform guarded(F transform) {
  return [transform](std::string capture) -> std::string {
    try {
      return transform(std::move(capture));
    } catch (...) {
      return capture;
    }
  };
}

void install_interceptors() {
  if (g_installed.active) return;
  g_installed.active = true;
  g_installed.json_rendered = false;
  g_installed.base_depth = out::depth();
  out::push(guarded([](std::string&& capture) {
    if (capture.empty()) return std::move(capture);
    std::string result = colour_header_lines(std::move(capture));
    term::force_colors_on();
    return result;
  }));
  out::push(guarded([](std::string&& capture) {
    return rewrite_timestamps(std::move(capture), g_installed.json_rendered);
  }));
  out::push(guarded([](std::string&& capture) {
    return render_json_capture(std::move(capture), term::colors_enabled(), &g_installed.json_rendered);
  }));
}

void uninstall_interceptors() {
  if (!g_installed.active) return;
  g_installed.active = false;
  out::unwind_to(g_installed.base_depth);
}

}  // namespace rz::shell
