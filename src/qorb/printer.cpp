/*
 * Implements Printer. Replies are rendered by the rpc JSON renderers, and texts pass through
 * text::terminal_safe before standard output. Each failure method prints its line once and returns
 * an Error with exit status 1 and the reported mark. Status lines are built by hand, with
 * json::append_quoted for every key and value.
 */
#include "qorb/printer.h"

#include "core/json_render.h"
#include "core/text.h"
#include "rpc/record_json.h"

namespace rz::qorb {
namespace {

// Wraps a bare text into the same kind of error failure() returns: exit status 1, marked reported.
Error reported(std::string text) { return Error::exit_code(1, Error(std::move(text))).mark_reported(); }

}  // namespace

Printer::Printer(bool json, errout::Sink err) : json_(json), err_(std::move(err)) {}

Status Printer::full_json(const google::protobuf::Message& reply) const {
  auto text = rpc::full_json(reply);
  // A render failure goes through failure(), so the caller gets back a status-1 error that is
  // already reported.
  if (!text) return failure(text.error());
  out::write(*text);
  return {};
}

void Printer::record_json(const google::protobuf::Message& reply) const {
  auto text = rpc::record_json(reply);
  // Unlike full_json, a reply that cannot be rendered is no error here: only the newline is
  // written.
  out::write(text ? *text + "\n" : "\n");
}

// The tree writes no colours of its own, so its whole text can be made safe.
void Printer::text(std::string_view text) const { out::write(text::terminal_safe(text)); }

void Printer::status_line(std::string_view status,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const {
  out::write(qorb::status_line(status, fields));
}

void Printer::confirm(std::string_view status,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                      std::string_view text) const {
  // In json mode the human text is dropped and only the status line printed.
  if (json_) {
    status_line(status, fields);
  } else {
    this->text(text);
  }
}

// Failures carry the server's words (error bodies): printed terminal-safe.
Error Printer::failure(const Error& err) const {
  err_("Error: " + text::terminal_safe(err.text()) + "\n");
  return Error::exit_code(1, err).mark_reported();
}

Error Printer::failure_line(std::string line) const {
  // The line is written with its line ends; trailing newlines are then stripped for the error's
  // text, so "bad\n" prints as given and returns an error reading bad.
  err_(text::terminal_safe(line));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return reported(std::move(line));
}

Error Printer::failure_on_stdout(std::string_view line, std::string text) const {
  // Written raw, without terminal_safe, unlike the other failure paths.
  out::write(line);
  return reported(std::move(text));
}

void Printer::daemon_line(std::string_view text) { out::write_real(text); }

std::string status_line(std::string_view status,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // status_line("ok", {{"bucket", "b1"}}) gives {"status": "ok", "bucket": "b1"} and a newline;
  // fields keep their given order.
  std::string out = "{\"status\": ";
  json::append_quoted(out, status);
  for (const auto& [key, value] : fields) {
    out += ", ";
    json::append_quoted(out, key);
    out += ": ";
    json::append_quoted(out, value);
  }
  out += "}\n";
  return out;
}

}  // namespace rz::qorb
