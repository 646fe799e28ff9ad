#pragma once
// How the compute tree prints: results in the chosen format on standard
// output, failures once on standard error with the exit status they map to,
// borderless tables and one-line messages.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fdio.h"
#include "furnel/value.h"

namespace rz::furnel {

class Printer {
 public:
  // Lower-cases `format`; "json", "yaml" and "wide" are kept, anything else
  // (empty included) is "table".
  explicit Printer(std::string_view format);

  const std::string& format() const { return format_; }
  bool json() const { return format_ == "json"; }
  bool yaml() const { return format_ == "yaml"; }
  // json or yaml: handlers with their own table print it only otherwise.
  bool structured() const { return json() || yaml(); }

  // Prints a result on standard output: json wraps it as
  // {"status":"success","data":...} (data left out when null); yaml writes
  // the bare value; table and wide the bare value as indented JSON. Every
  // form ends in a newline. Never fails today; the Status is kept for
  // encoders that can.
  Status output_success(const Value& value) const;

  // Reports a failure once on standard error (a red "Error: msg", or
  // {"status":"error","error":msg} in json) and returns the error the handler
  // returns: exit status from the gRPC code found in `err`'s chain (1 when
  // none), marked as reported so the command library adds nothing. The
  // message is the status message when `err` is the status itself, else
  // err's whole text.
  Error output_error(const Error& err) const;

  // Writes `text` to standard output as it is.
  void output_raw(std::string_view text) const;

 private:
  std::string format_;
};

// The exit status for a gRPC status code; 1 for none and for unlisted codes.
int grpc_code_to_exit_code(std::optional<int> code);

// A usage error (exit status 2), not reported: the command library prints it
// with its error line and the usage text.
Error new_arg_error(std::string message);

// The table: header cells upper-cased with '_' shown as ' ', every cell
// left-aligned and padded to its column's display width, each followed by
// one tab (the last too), rows ended by "\n". No borders, no rules.
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);
void print_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// "OK msg" (green OK) and "Info: msg" (blue) on standard output; "Error: msg"
// (red) on standard error. Colours follow the start-up decision.
void print_success(std::string_view message);
void print_info(std::string_view message);
void print_error(std::string_view message);

using io::write_stderr;

}  // namespace rz::furnel
