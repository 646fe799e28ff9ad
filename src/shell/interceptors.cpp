#include "shell/interceptors.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "core/json_render.h"
#include "core/output.h"
#include "core/output_form.h"
#include "core/terminal.h"

namespace rz::shell {
namespace {

// Characters of an upper-case header word.
bool is_header_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/' ||
         c == ':';
}

// White space between header words (a newline cannot occur inside a line).
bool is_header_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n'; }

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
      // Only a row a printer noted as a table's header: a log line or a
      // data row in capitals passes as it came.
      const std::string_view text = s.substr(line, end - line);
      if (is_header_char(s[line]) && is_header_line(text) && output_form::take_header_row(text)) {
        emit(s.substr(copied, line - copied));
        coloured_.clear();
        append_coloured_line(coloured_, text);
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
    // A payload is shown as the service sent it, even where it is one
    // document.
    if (chosen != ChosenForm::Payload &&
        json::rerender_to(
            capture, json::RenderOptions{.colors = colors},
            [&headers](std::string_view piece) { headers.feed(piece); }, piece_size)) {
      headers.finish();
      return;
    }
    headers.feed(capture);  // no one JSON document: the table layer alone
    headers.finish();
  } catch (...) {
    // Nothing is lost where nothing was written yet; once pieces are out,
    // the output ends where the failure (out of memory) struck.
    if (!written) write(capture);
  }
}

void write_lines_through_layers(std::string_view lines, const std::function<void(std::string_view)>& write) {
  // No JSON document to re-render: the lines take the text path alone.
  if (!lines.empty())
    write_through_layers(std::string(lines), false, write, size_t{1} << 20, ChosenForm::Payload);
}

void install_interceptors() {
  if (g_installed.active) return;
  g_installed.active = true;
  g_installed.base_depth = out::depth();
  g_installed.passed_live = false;
  output_form::reset();
  // One layer for both transforms, so the rendered document reaches the
  // layer below piece by piece instead of being held whole by each.
  out::push_streaming(
      [](std::string capture, const out::PieceWriter& below) {
        if (capture.empty()) return;
        write_through_layers(std::move(capture), term::colors_enabled(), below, size_t{1} << 20,
                             output_form::payload_noted() ? ChosenForm::Payload : ChosenForm::Any);
        term::force_colors_on();
      },
      // A followed stream: its lines pass as they come, each document of a
      // JSON watch as the service sent it.
      [](std::string_view lines, bool end, const out::PieceWriter& below) {
        if (!lines.empty()) g_installed.passed_live = true;
        write_lines_through_layers(lines, below);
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
