#include "mervane/printer.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/output_form.h"
#include "core/terminal.h"
#include "core/text.h"
#include "rpc/call_context.h"

namespace rz::mervane {
namespace {

struct FormatName {
  Format format;
  std::string_view name;
};
constexpr FormatName kFormats[] = {{Format::Json, "json"}, {Format::Yaml, "yaml"}, {Format::Wide, "wide"}};

// The gRPC codes that end the process with their own number; every other
// code ends it with 1.
constexpr int kOwnExitStatus[] = {
    0,   // OK
    3,   // INVALID_ARGUMENT
    5,   // NOT_FOUND
    6,   // ALREADY_EXISTS
    7,   // PERMISSION_DENIED
    14,  // UNAVAILABLE
    16,  // UNAUTHENTICATED
};

constexpr size_t kWrapColumns = 30;

// The envelope of everything json and yaml print.
Value envelope(std::string_view status, const std::optional<Value>& data, std::string_view error = {}) {
  Value::Fields fields;
  fields.push_back(Field{"Status", "status", Value(status)});
  if (data) fields.push_back(Field{"Data", "data", *data});
  if (!error.empty()) fields.push_back(Field{"Error", "error", Value(error)});
  return Value::record(std::move(fields));
}

// A header as shown: upper case, '_' as a blank, '.' as a blank unless both
// neighbours are digits or blanks (an end counts as one), trimmed.
std::string show_header(std::string_view header) {
  std::string h = text::to_upper(header);
  auto digit_or_blank = [&](size_t i, int step) {
    if ((step < 0 && i == 0) || (step > 0 && i + 1 >= h.size())) return true;
    const unsigned char c = static_cast<unsigned char>(h[i + step]);
    return std::isdigit(c) || c == ' ';
  };
  std::string out = h;
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '_') out[i] = ' ';
    if (h[i] == '.' && !(digit_or_blank(i, -1) && digit_or_blank(i, +1))) out[i] = ' ';
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Words set into lines of at most `limit` columns (or the widest word),
// minimising the sum over every line but the last of the squared slack.
std::vector<std::string> wrap_words(const std::vector<std::string>& words, size_t limit) {
  const size_t n = words.size();
  std::vector<size_t> width(n);
  for (size_t i = 0; i < n; ++i) {
    width[i] = text::display_width(words[i]);
    limit = std::max(limit, width[i]);
  }
  // best[i]: the least cost of setting words[i..n); next[i]: where the
  // first line of that setting ends.
  constexpr size_t kInf = std::numeric_limits<size_t>::max();
  std::vector<size_t> best(n + 1, kInf), next(n + 1, n);
  best[n] = 0;
  for (size_t i = n; i-- > 0;) {
    size_t line = 0;
    for (size_t j = i; j < n; ++j) {
      line += width[j] + (j > i ? 1 : 0);
      if (line > limit) break;
      const size_t slack = limit - line;
      const size_t cost = j + 1 == n ? 0 : slack * slack;
      if (best[j + 1] != kInf && cost + best[j + 1] < best[i]) {
        best[i] = cost + best[j + 1];
        next[i] = j + 1;
      }
    }
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (size_t j = i; j < next[i]; ++j) {
      if (j > i) line += ' ';
      line += words[j];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// A cell's lines: split at newlines, wrapped when one is wider than the limit.
std::vector<std::string> cell_lines(std::string_view cell) {
  std::vector<std::string> lines = split(cell, '\n');
  size_t widest = 0;
  for (const auto& l : lines) widest = std::max(widest, text::display_width(l));
  if (widest <= kWrapColumns) return lines;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += lines[i];
  }
  return wrap_words(split(joined, ' '), kWrapColumns);
}

std::string padded(const std::string& s, size_t width) {
  return s + std::string(width - std::min(width, text::display_width(s)), ' ');
}

// `s` without the colours we put on it (SGR sequences, ESC "[" ... "m"):
// a painted cell's value as JSON and YAML carry it.
std::string unpainted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      const size_t end = s.find('m', i + 2);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string colour_line_bytes(Colour colour, std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!term::colors_enabled()) return line;
  return "\x1b[" + std::to_string(static_cast<int>(colour)) + "m" + line + "\x1b[0m";
}

}  // namespace

Format parse_format(std::string_view text) {
  const std::string lower = text::to_lower(text);
  for (const auto& f : kFormats) {
    if (f.name == lower) return f.format;
  }
  return Format::Table;
}

int grpc_code_to_exit_code(std::optional<int> code) {
  if (!code) return 1;
  return std::find(std::begin(kOwnExitStatus), std::end(kOwnExitStatus), *code) != std::end(kOwnExitStatus)
             ? *code
             : 1;
}

std::string render_json(const Value& value) {
  return to_json(value, JsonOptions{.escape_html = true, .integral_doubles_bare = true});
}

std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows, std::optional<size_t> painted) {
  size_t columns = headers.size();
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<size_t> width(columns, 0);

  // Every row (the header first) as cells of lines.
  using Cells = std::vector<std::vector<std::string>>;
  auto layout = [&](const std::vector<std::string>& row, bool header) {
    Cells cells(columns);
    for (size_t i = 0; i < row.size(); ++i) {
      // The service's values are measured as they will show.
      const bool as_given = header || (painted && *painted == i);
      cells[i] = cell_lines(header     ? show_header(row[i])
                            : as_given ? row[i]
                                       : text::terminal_safe(row[i], text::Controls::Cell));
      for (const auto& l : cells[i]) width[i] = std::max(width[i], text::display_width(l));
    }
    return cells;
  };
  const Cells head = layout(headers, true);
  std::vector<Cells> body;
  body.reserve(rows.size());
  for (const auto& row : rows) body.push_back(layout(row, false));

  std::string out;
  auto write = [&](const Cells& cells, size_t count, bool header) {
    size_t height = 1;
    for (size_t i = 0; i < count; ++i) height = std::max(height, cells[i].size());
    for (size_t line = 0; line < height; ++line) {
      for (size_t i = 0; i < count; ++i) {
        const std::string& text = line < cells[i].size() ? cells[i][line] : std::string();
        out += padded(text, width[i]);
        out += header && i + 1 == count ? " " : "  ";
      }
      out += '\n';
    }
  };
  write(head, headers.size(), true);
  // The table layer colours the header's lines, and no data row that looks
  // like one.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    output_form::note_header_row(std::string_view(out).substr(at, nl - at));
  }
  for (const auto& cells : body) write(cells, columns, false);
  return out;
}

Printer::Printer(Format format, errout::Sink err) : format_(format), err_(std::move(err)) {
  if (!err_) err_ = errout::write;
}

void Printer::print_structured(const Value& value) const {
  if (format_ == Format::Yaml) {
    out::write(to_yaml(value));
  } else {
    out::write(render_json(value) + "\n");
  }
}

Status Printer::output_data(const Value& value) const {
  print_structured(envelope("ok", value));
  return {};
}

Status Printer::output_payload(const Value& value) const {
  const Value doc = envelope("ok", value);
  output_raw(format_ == Format::Yaml ? to_yaml(doc) : render_json(doc) + "\n");
  return {};
}

Status Printer::success(std::string_view message) const {
  if (structured()) {
    print_structured(envelope("ok", Value(message)));
    return {};
  }
  colour_line(Colour::Green, "✓ " + std::string(message));
  out::write("\n");
  return {};
}

Error Printer::output_error(const Error& err) const {
  const std::string message = err.own_grpc_code() ? rpc::status_message(err) : err.text();
  if (structured()) {
    print_structured(envelope("error", std::nullopt, message));
  } else {
    colour_line(Colour::Red, "Error: " + message);
    out::write("\n");
  }
  Error result = Error::exit_code(grpc_code_to_exit_code(err.grpc_code()), err);
  result.mark_reported();
  return result;
}

void Printer::output_raw(std::string_view text) const {
  output_form::note_payload(text);
  out::write(text);
}

void Printer::text(std::string_view text) const { out::write(text::terminal_safe(text)); }

void Printer::table(const std::vector<std::string>& headers,
                    const std::vector<std::vector<std::string>>& rows, std::optional<size_t> painted) const {
  if (!structured()) {
    out::write(render_table(headers, rows, painted));
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(headers.size());
  for (const auto& h : headers) keys.push_back(text::to_lower(h));
  // No rows: JSON null, an empty sequence in YAML.
  Value data = rows.empty() && format_ == Format::Json ? Value() : Value::list();
  for (const auto& row : rows) {
    Value m = Value::map();
    for (size_t i = 0; i < std::min(keys.size(), row.size()); ++i) {
      m.set(keys[i], painted && *painted == i ? unpainted(row[i]) : row[i]);
    }
    data.push_back(std::move(m));
  }
  print_structured(envelope("ok", data));
}

// Colour lines carry the server's words (errors, step names): they go out
// terminal-safe.
void Printer::colour_line(Colour colour, std::string_view message) const {
  out::write_real(colour_line_bytes(colour, text::terminal_safe(message)));
}

void Printer::note(std::string_view text) const { err_(text); }

}  // namespace rz::mervane
