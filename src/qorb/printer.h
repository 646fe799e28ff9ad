#pragma once
// How the storage tree prints, and the only way its commands print: replies
// in the record or full JSON form, texts as they are on standard output, and
// a failure as one line that ends the command with status 1.
//
// A failure line goes to standard error ("Error: <text>" or a line of the
// command's own), except the few checks that have always printed theirs on
// standard output. The error returned carries exit status 1 and the
// "already reported" mark, so the command library adds no line and no usage.
// Nothing ends the process from here (MCP runs the tree in-process).
#include <google/protobuf/message.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/output.h"

namespace rz::qorb {

class Printer {
 public:
  // json: --output is exactly "json". Failures and notes go to `err`.
  explicit Printer(bool json, errout::Sink err = errout::write);

  bool json() const { return json_; }

  // `reply` in the full JSON form (every field written, enums by name,
  // 64-bit integers as strings); when it cannot be rendered, the failure
  // line of why, as failure() prints it.
  Status full_json(const google::protobuf::Message& reply) const;
  // `reply` as indented record JSON and a newline; just the newline when it
  // cannot be rendered.
  void record_json(const google::protobuf::Message& reply) const;
  // `text` on standard output, terminal-safe (text::terminal_safe: it
  // carries keys, names and messages of the service); the command's texts
  // carry their own line ends.
  void text(std::string_view text) const;
  // {"status": "<status>", "<k1>": "<v1>", ...} and a newline, every value
  // escaped as a JSON string: the json-mode confirmation of commands whose
  // reply carries nothing worth printing.
  void status_line(std::string_view status,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const;
  // A command's confirmation: status_line() in json, else text().
  void confirm(std::string_view status,
               std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
               std::string_view text) const;
  // `text` on standard error as it is (warnings).
  void note(std::string_view text) const { err_(text); }

  // "Error: <err's text>\n" on standard error, the text terminal-safe
  // (it may carry a server's words); returns the reported error.
  Error failure(const Error& err) const;
  // `line` on standard error, terminal-safe; returns the reported error
  // whose text is `line` without its line end.
  Error failure_line(std::string line) const;
  // `line` on standard output as it is; returns the reported error whose
  // text is `text`.
  Error failure_on_stdout(std::string_view line, std::string text) const;

  // The mount daemon's lines: straight to the inherited standard output,
  // past every capture, since a daemon's run ends only with its mount.
  // An empty text only stops the spinner, if one was started.
  static void daemon_line(std::string_view text);

 private:
  bool json_;
  errout::Sink err_;
};

// The json-mode confirmation line Printer::status_line() prints.
std::string status_line(std::string_view status,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace rz::qorb
