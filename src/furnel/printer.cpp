#include "furnel/printer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/output.h"
#include "core/terminal.h"
#include "furnel/text.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Printer::Printer(std::string_view format) {
  std::string f = to_lower(format);
  format_ = (f == "json" || f == "yaml" || f == "wide") ? f : "table";
}

Status Printer::output_success(const Value& value) const {
  if (json()) {
    std::string body = to_json(value);
    std::string out = "{\n  \"status\": \"success\"";
    if (!value.is_null()) {
      // Indent the value one level to sit inside the envelope.
      std::string indented;
      for (char c : body) {
        indented += c;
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

Error Printer::output_error(const Error& err) const {
  const std::optional<int> code = err.grpc_code();
  const std::string message = err.own_grpc_code() ? rpc::status_message(err) : err.text();
  if (json()) {
    Json env = Json::object();
    env["status"] = "error";
    env["error"] = message;
    write_stderr(dump(env) + "\n");
  } else {
    print_error(message);
  }
  Error result = Error::exit_code(grpc_code_to_exit_code(code), err);
  result.mark_reported();
  return result;
}

void Printer::output_raw(std::string_view text) const { out::write(text); }

int grpc_code_to_exit_code(std::optional<int> code) {
  if (!code) return 1;
  switch (*code) {
    case 3:
      return 2;  // INVALID_ARGUMENT
    case 4:
      return 8;  // DEADLINE_EXCEEDED
    case 5:
      return 5;  // NOT_FOUND
    case 6:
      return 6;  // ALREADY_EXISTS
    case 7:
      return 4;  // PERMISSION_DENIED
    case 8:
      return 7;  // RESOURCE_EXHAUSTED
    case 13:
      return 10;  // INTERNAL
    case 14:
      return 9;  // UNAVAILABLE
    case 16:
      return 3;  // UNAUTHENTICATED
    default:
      return 1;
  }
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
    std::string t = to_upper(h);
    std::replace(t.begin(), t.end(), '_', ' ');
    head.push_back(std::move(t));
  }
  size_t columns = head.size();
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<size_t> width(columns, 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) width[i] = std::max(width[i], display_width(cells[i]));
  };
  measure(head);
  for (const auto& row : rows) measure(row);

  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      out.append(width[i] - display_width(cells[i]), ' ');
      out += '\t';
    }
    out += '\n';
  };
  if (!head.empty()) line(head);
  for (const auto& row : rows) line(row);
  return out;
}

void print_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  out::write(render_table(headers, rows));
}

void print_success(std::string_view message) {
  out::write(term::paint("32", "OK") + " " + std::string(message) + "\n");
}

void print_info(std::string_view message) {
  out::write(term::paint("34", "Info:") + " " + std::string(message) + "\n");
}

void print_error(std::string_view message) {
  write_stderr(term::paint("31", "Error:") + " " + std::string(message) + "\n");
}

}  // namespace rz::furnel
