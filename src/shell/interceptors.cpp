#include "shell/interceptors.h"

#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json_render.h"
#include "core/output.h"
#include "core/output_form.h"
#include "core/terminal.h"
#include "core/time_text.h"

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
      // "YYYY-MM-DDTHH:MM:SS...": the seconds are bytes 17 and 18.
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
    // The text itself comes from the one formatter every tree uses.
    out.text = time_text::rfc3339(secs, time_text::Zone::Local).value_or("");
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

// The timestamp rule over a text, with one cache of local times for all the
// texts of a capture.
class TimestampText {
 public:
  // Appends `s` with its timestamps rewritten to `out` and returns true; when
  // `s` holds none, returns false and appends nothing.
  bool rewrite(std::string_view s, std::string& out) {
    const size_t n = s.size();
    size_t copied = 0;  // s[0, copied) is already in `out`
    bool touched = false;
    size_t i = 0;
    while (i < n) {
      if (!is_word(s[i])) {
        ++i;
        continue;
      }
      // A word: its start follows a non-word byte (or the start), so both
      // of its ends are word boundaries.
      size_t start = i;
      bool digits = true;
      while (i < n && is_word(s[i])) {
        if (s[i] < '0' || s[i] > '9') digits = false;
        ++i;
      }
      size_t len = i - start;
      if (!digits || len < 10 || len > 13 || s[start] == '0') continue;
      long long v = 0;
      for (size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
      if (!times_) times_.emplace();
      const std::string& text = times_->format(len == 13 ? v / 1000 : v);
      if (text.empty()) continue;
      if (!touched) {
        // A rewrite adds at most 15 bytes to 10 digits; unused room costs
        // no memory until it is touched.
        out.reserve(out.size() + n + n / 2);
        touched = true;
      }
      out.append(s, copied, start - copied);
      out.append(text);
      copied = i;
    }
    if (!touched) return false;
    out.append(s, copied, n - copied);
    return true;
  }

 private:
  std::optional<LocalTimes> times_;  // made at the first candidate
};

// Whether `line` (no newline) is a header line: two or more header words
// apart by white space, trailing spaces, tabs and carriage returns ignored.
bool is_header_line(std::string_view line) {
  size_t e = line.size();
  while (e > 0 && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r')) --e;
  if (e == 0 || !is_header_char(line[0])) return false;
  size_t i = 0;
  int words = 0;
  while (i < e) {
    if (!is_header_char(line[i])) return false;
    while (i < e && is_header_char(line[i])) ++i;
    ++words;
    if (i == e) break;
    if (!is_header_space(line[i])) return false;
    while (i < e && is_header_space(line[i])) ++i;
  }
  return words >= 2;
}

bool has_header_line(std::string_view s) {
  for (size_t line = 0; line < s.size();) {
    const void* nl = std::memchr(s.data() + line, '\n', s.size() - line);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s.data()) : s.size();
    if (is_header_line(s.substr(line, end - line))) return true;
    line = end + 1;
  }
  return false;
}

// Appends a header line with every run of header characters coloured, white
// space (and any CR) kept as is.
void append_coloured_line(std::string& out, std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (!is_header_char(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    size_t w = i;
    while (i < line.size() && is_header_char(line[i])) ++i;
    out.append("\x1b[96;1m").append(line.substr(w, i - w)).append("\x1b[0;22m");
  }
}

// The table layer over a stream of whole lines: every piece fed ends with a
// newline, except the last one may not (the renderer's pieces end at a line
// end; a text capture comes whole). The result goes on in pieces of about
// `piece_size` bytes; runs of lines that stay are passed on without a copy
// where they are long enough to be a piece of their own.
class HeaderLines {
 public:
  HeaderLines(json::PieceWriter write, size_t piece_size) : write_(std::move(write)), piece_(piece_size) {}

  // `s` holds whole lines; the last one may lack its newline.
  void feed(std::string_view s) {
    size_t copied = 0;
    size_t line = 0;
    while (line < s.size()) {
      const void* nl = std::memchr(s.data() + line, '\n', s.size() - line);
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s.data()) : s.size();
      if (is_header_char(s[line]) && is_header_line(s.substr(line, end - line))) {
        emit(s.substr(copied, line - copied));
        coloured_.clear();
        append_coloured_line(coloured_, s.substr(line, end - line));
        emit(coloured_);
        copied = end;
      }
      if (!nl) break;
      line = end + 1;
    }
    emit(s.substr(copied));
  }

  // Writes what is still gathered.
  void finish() { flush(); }

 private:
  void emit(std::string_view run) {
    if (run.empty()) return;
    if (run.size() >= piece_ / 2) {
      flush();
      write_(run);
      return;
    }
    buffer_.append(run);
    if (buffer_.size() >= piece_) flush();
  }

  void flush() {
    if (buffer_.empty()) return;
    write_(buffer_);
    buffer_.clear();
  }

  json::PieceWriter write_;
  size_t piece_;
  std::string buffer_;  // short runs gathered into a piece
  std::string coloured_;
};

// The text path of the layers: text that is no one JSON document passes the
// timestamp layer (unless the run chose JSON) and then the table layer.
void text_through_layers(std::string_view text, ChosenForm chosen, HeaderLines& headers) {
  std::string rewritten;
  const bool timed = chosen != ChosenForm::Json && TimestampText().rewrite(text, rewritten);
  headers.feed(timed ? std::string_view(rewritten) : text);
}

struct Installed {
  bool active = false;
  size_t base_depth = 0;
  bool passed_live = false;  // the live layer passed bytes on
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
  std::string out;
  if (capture_was_json || !TimestampText().rewrite(capture, out)) return std::move(capture);
  return out;
}

std::string colour_header_lines(std::string&& capture) {
  if (!has_header_line(capture)) return std::move(capture);
  std::string out;
  out.reserve(capture.size() + 64);
  HeaderLines lines([&out](std::string_view piece) { out.append(piece); }, 0);
  lines.feed(capture);
  lines.finish();
  return out;
}

void write_through_layers(std::string capture, bool colors,
                          const std::function<void(std::string_view)>& write, size_t piece_size,
                          ChosenForm chosen) {
  if (capture.empty()) return;
  bool written = false;
  const json::PieceWriter below = [&](std::string_view piece) {
    if (piece.empty()) return;
    written = true;
    write(piece);
  };
  try {
    HeaderLines headers(below, piece_size);
    // A document keeps every value as the service sent it: a key, a size or
    // an id of ten digits is no time, and scripts read them back.
    if (json::rerender_to(
            capture, json::RenderOptions{.colors = colors},
            [&headers](std::string_view piece) { headers.feed(piece); }, piece_size)) {
      headers.finish();
      return;
    }
    // JSON the run chose that is not one document (a stream of them) is
    // left as it is too.
    text_through_layers(capture, chosen, headers);
    headers.finish();
  } catch (...) {
    // Nothing is lost where nothing was written yet; once pieces are out,
    // the output ends where the failure (out of memory) struck.
    if (!written) write(capture);
  }
}

void write_lines_through_layers(std::string_view lines, const std::function<void(std::string_view)>& write,
                                ChosenForm chosen) {
  if (lines.empty()) return;
  bool written = false;
  const json::PieceWriter below = [&](std::string_view piece) {
    if (piece.empty()) return;
    written = true;
    write(piece);
  };
  try {
    HeaderLines headers(below, size_t{1} << 20);
    text_through_layers(lines, chosen, headers);
    headers.finish();
  } catch (...) {
    if (!written) write(lines);
  }
}

void install_interceptors() {
  if (g_installed.active) return;
  g_installed.active = true;
  g_installed.base_depth = out::depth();
  g_installed.passed_live = false;
  output_form::reset();
  // One layer for the three transforms, so the rendered document reaches the
  // layer below piece by piece instead of being held whole by each.
  out::push_streaming(
      [](std::string capture, const out::PieceWriter& below) {
        if (capture.empty()) return;
        write_through_layers(std::move(capture), term::colors_enabled(), below, size_t{1} << 20,
                             output_form::json_noted() ? ChosenForm::Json : ChosenForm::Any);
        term::force_colors_on();
      },
      // A followed stream: its lines pass as they come, each document of a
      // JSON watch as the service sent it.
      [](std::string_view lines, bool end, const out::PieceWriter& below) {
        if (!lines.empty()) g_installed.passed_live = true;
        write_lines_through_layers(lines, below,
                                   output_form::json_noted() ? ChosenForm::Json : ChosenForm::Any);
        // Colours go on only at the end, as for a held capture: lines still
        // to come must not change on the way.
        if (end && g_installed.passed_live) term::force_colors_on();
      });
}

void uninstall_interceptors() {
  if (!g_installed.active) return;
  g_installed.active = false;
  out::unwind_to(g_installed.base_depth);
}

}  // namespace rz::shell
