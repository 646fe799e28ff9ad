/*
 * Turns command results, failures and messages into standard output and error text for each output
 * format. Format names and gRPC-code-to-exit-status mappings are small tables searched in order.
 * Structured results go through the Value encoders (to_json, to_yaml), and the JSON success
 * envelope is put together by hand around the encoded value. Errors are written to a replaceable
 * sink and come back marked as reported, carrying an exit status. Every text that carries the
 * service's words goes through text::terminal_safe before it is written, and tables are padded by
 * display width.
 */
#include "furnel/printer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/output.h"
#include "core/output_form.h"
#include "core/terminal.h"
#include "core/text.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

using Json = nlohmann::ordered_json;

// Indent of 2 with ASCII kept as is; the replace handler writes invalid UTF-8 as U+FFFD instead of
// throwing.
std::string dump(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

struct FormatName {
  Format format;
  std::string_view name;
};
// Searched one way by parse_format and the other way by format_name, so each format has exactly
// one name.
constexpr FormatName kFormats[] = {
    {Format::Table, "table"}, {Format::Wide, "wide"}, {Format::Json, "json"}, {Format::Yaml, "yaml"}};

// What each gRPC status code ends the process with; unlisted codes end it
// with 1.
struct ExitStatusFor {
  grpc::StatusCode code;
  int status;
};
constexpr ExitStatusFor kExitStatuses[] = {
    {grpc::StatusCode::INVALID_ARGUMENT, 2},  {grpc::StatusCode::UNAUTHENTICATED, 3},
    {grpc::StatusCode::PERMISSION_DENIED, 4}, {grpc::StatusCode::NOT_FOUND, 5},
    {grpc::StatusCode::ALREADY_EXISTS, 6},    {grpc::StatusCode::RESOURCE_EXHAUSTED, 7},
    {grpc::StatusCode::DEADLINE_EXCEEDED, 8}, {grpc::StatusCode::UNAVAILABLE, 9},
    {grpc::StatusCode::INTERNAL, 10},
};

}  // namespace

Format parse_format(std::string_view text) {
  // Only case is folded: surrounding spaces are not trimmed, so " json" matches nothing and gives
  // Table.
  const std::string lower = text::to_lower(text);
  for (const auto& f : kFormats) {
    if (f.name == lower) return f.format;
  }
  return Format::Table;
}

std::string_view format_name(Format format) {
  for (const auto& f : kFormats) {
    if (f.format == format) return f.name;
  }
  return "table";
}

Printer::Printer(Format format, errout::Sink err) : format_(format), err_(std::move(err)) {
  // An empty sink is swapped for the standard error writer, so err_ can always be called.
  if (!err_) err_ = errout::write;
}

Status Printer::output_success(const Value& value) const {
  if (json()) {
    // The encoded body ends without a newline, so the closing brace is added on a line of its own
    // below.
    std::string body = to_json(value);
    std::string out = "{\n  \"status\": \"success\"";
    if (!value.is_null()) {
      // Indent the value one level to sit inside the envelope.
      std::string indented;
      for (char c : body) {
        indented += c;
        // Two spaces follow every newline, so "{\n  \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }"
        // with its closing brace lined up under "data".
        if (c == '\n') indented += "  ";
      }
      out += ",\n  \"data\": " + indented;
    }
    out += "\n}\n";
    out::write(out);
  } else if (yaml()) {
    out::write(to_yaml(value));
  } else {
    out::write(to_json(value) + "\n");
  }
  return {};
}

Status Printer::output_stream_item(const Value& value) const {
  if (json()) {
    std::string line = R"({"status":"success")";
    // With one_line, each item is a single line of JSON, which lets a reader split the stream at
    // newlines.
    if (!value.is_null()) line += R"(,"data":)" + to_json(value, {.one_line = true});
    out::write(line + "}\n");
    return {};
  }
  if (yaml()) {
    // Each item begins a new YAML document with "---".
    out::write("---\n" + to_yaml(value, YamlKeys::JsonKeys));
    return {};
  }
  return output_success(value);
}

Error Printer::output_error(const Error& err) const {
  const std::optional<int> code = err.grpc_code();
  // When the error is the gRPC status itself, only its message is shown; a wrapped error keeps its
  // whole chain's text.
  const std::string message = err.own_grpc_code() ? rpc::status_message(err) : err.text();
  if (json()) {
    Json env = Json::object();
    env["status"] = "error";
    env["error"] = message;
    err_(dump(env) + "\n");
  } else {
    // YAML has no error envelope, so yaml, table and wide all get the red "Error:" line.
    error(message);
  }
  Error result = Error::exit_code(grpc_code_to_exit_code(code), err);
  // Marking the error as reported stops the command library from printing the same failure a
  // second time.
  result.mark_reported();
  return result;
}

void Printer::output_raw(std::string_view text) const {
  output_form::note_payload(text);
  // Noting the payload comes first, so the output layer knows about it before the text is written.
  out::write(text);
}

void Printer::text(std::string_view text) const { out::write(text::terminal_safe(text)); }

int grpc_code_to_exit_code(std::optional<int> code) {
  // A missing code, and any code not in the table, exits with 1.
  if (!code) return 1;
  for (const auto& e : kExitStatuses) {
    if (static_cast<int>(e.code) == *code) return e.status;
  }
  return 1;
}

Error new_arg_error(std::string message) {
  Error e(std::move(message));
  e.set_exit_code(2);
  return e;
}

std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> head;
  head.reserve(headers.size());
  for (const auto& h : headers) {
    // For example, "created_at" becomes "CREATED AT".
    std::string t = text::to_upper(h);
    std::replace(t.begin(), t.end(), '_', ' ');
    head.push_back(std::move(t));
  }
  // Cells hold the service's names and values: measured as they will show.
  const auto safe_rows = text::terminal_safe_rows(rows);
  // The number of columns is the larger of the header count and the longest row, so an over-long
  // row still has a width for every cell.
  size_t columns = head.size();
  for (const auto& row : safe_rows) columns = std::max(columns, row.size());
  std::vector<size_t> width(columns, 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    // Widths are measured on the escaped text, because escapes such as \x1b take up screen
    // columns.
    for (size_t i = 0; i < cells.size(); ++i) width[i] = std::max(width[i], text::display_width(cells[i]));
  };
  measure(head);
  for (const auto& row : safe_rows) measure(row);

  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // This never goes negative: width[i] is the maximum over its column, including this cell.
      out.append(width[i] - text::display_width(cells[i]), ' ');
      out += '\t';
    }
    out += '\n';
  };
  if (!head.empty()) {
    line(head);
    // The table layer colours this row, and no data row that looks like one.
    output_form::note_header_row(std::string_view(out).substr(0, out.size() - 1));
  }
  // A row shorter than the columns writes only its own cells, with no padding for the missing
  // ones.
  for (const auto& row : safe_rows) line(row);
  return out;
}

// Messages carry the server's words (status messages, names): they go out
// terminal-safe.
Status Printer::success(std::string_view message) const {
  out::write(term::paint("32", "OK") + " " + text::terminal_safe(message) + "\n");
  return {};
}

void Printer::info(std::string_view message) const {
  out::write(term::paint("34", "Info:") + " " + text::terminal_safe(message) + "\n");
}

void Printer::error(std::string_view message) const {
  err_(term::paint("31", "Error:") + " " + text::terminal_safe(message) + "\n");
}

void Printer::note(std::string_view text) const { err_(text); }

void Printer::table(const std::vector<std::string>& headers,
                    const std::vector<std::vector<std::string>>& rows) const {
  out::write(render_table(headers, rows));
}

}  // namespace rz::furnel
