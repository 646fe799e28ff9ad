#pragma once
// How the compute tree prints, and the only way its commands print: results
// in the chosen format on standard output, failures once on standard error
// with the exit status they map to, borderless tables and one-line messages.
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/output.h"
#include "core/value.h"

namespace rz::furnel {

// The --output formats.
enum class Format { Table, Wide, Json, Yaml };

// The format a user typed, without regard to case: "json", "yaml" and "wide"
// are theirs, anything else (empty included) is Table.
Format parse_format(std::string_view text);
// "table", "wide", "json", "yaml".
std::string_view format_name(Format format);

class Printer {
 public:
  // Failures and warnings go to `err` (the process's standard error unless
  // the tree's seams say otherwise).
  explicit Printer(Format format, errout::Sink err = errout::write);

  Format format() const { return format_; }
  bool json() const { return format_ == Format::Json; }
  bool yaml() const { return format_ == Format::Yaml; }
  bool wide() const { return format_ == Format::Wide; }
  // json or yaml: handlers with their own table print it only otherwise.
  bool structured() const { return json() || yaml(); }

  // Prints a result on standard output: json wraps it as
  // {"status":"success","data":...} (data left out when null); yaml writes
  // the bare value; table and wide the bare value as indented JSON. Every
  // form ends in a newline. Never fails today; the Status is kept for
  // encoders that can.
  Status output_success(const Value& value) const;

  // One result of a stream of them (a watch), so a reader can take each as
  // it comes: json the envelope of output_success on one line; yaml a "---"
  // line and the bare value, its records keyed as the JSON form keys them;
  // table and wide as output_success.
  Status output_stream_item(const Value& value) const;

  // Reports a failure once on standard error (a red "Error: msg", or
  // {"status":"error","error":msg} in json) and returns the error the handler
  // returns: exit status from the gRPC code found in `err`'s chain (1 when
  // none), marked as reported so the command library adds nothing. The
  // message is the status message when `err` is the status itself, else
  // err's whole text.
  Error output_error(const Error& err) const;

  // Writes `text` to standard output as it is: payloads (logs, output,
  // code), and texts that escaped the service's values themselves. Notes a
  // payload (output_form), so the shell's JSON layer leaves the run's output
  // as it is.
  void output_raw(std::string_view text) const;
  // Writes `text` to standard output terminal-safe (text::terminal_safe):
  // texts that show the service's values and carry no colours of their own.
  void text(std::string_view text) const;

  // The one-line messages below write `message` terminal-safe
  // (text::terminal_safe).
  // "OK msg" (green OK) on standard output; returns success, so a handler
  // can end with `return p.success(...)`.
  Status success(std::string_view message) const;
  // "Info: msg" (blue) on standard output.
  void info(std::string_view message) const;
  // "Error: msg" (red) on standard error, without changing any status.
  void error(std::string_view message) const;
  // `text` on standard error as it is (warnings, notes).
  void note(std::string_view text) const;
  // render_table(headers, rows) on standard output.
  void table(const std::vector<std::string>& headers,
             const std::vector<std::vector<std::string>>& rows) const;

 private:
  Format format_;
  errout::Sink err_;
};

// The exit status for a gRPC status code; 1 for none and for unlisted codes.
int grpc_code_to_exit_code(std::optional<int> code);

// A usage error (exit status 2), not reported: the command library prints it
// with its error line and the usage text.
Error new_arg_error(std::string message);

// The table: header cells upper-cased with '_' shown as ' ', every cell
// terminal-safe (text::terminal_safe), left-aligned and padded to its
// column's display width, each followed by one tab (the last too), rows
// ended by "\n". No borders, no rules. Notes the header row
// (output_form::note_header_row), the one line the table layer colours.
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);

}  // namespace rz::furnel
