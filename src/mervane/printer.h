#pragma once
// How the workflow tree prints, and the only way its commands print.
//
// Two ways to standard output:
//   - plain output (results, envelopes, the empty line after a message) goes
//     through the output stack, which the shell captures for the whole run;
//   - colour lines ("✓ msg", "Error: msg", warnings, thread events) go
//     straight to the real standard output, one write per line, so they come
//     out at once and ahead of the captured output (an MCP tool run points
//     them at its capture instead). In a terminal the first one stops the
//     spinner.
// Standard error (warnings of the client, debug lines) is the tree's error
// sink. Not thread-safe: one command prints at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/output.h"
#include "core/value.h"
#include "mervane/format.h"

namespace rz::mervane {

// The --output formats; Wide prints exactly like Table.
enum class Format { Table, Json, Yaml, Wide };

// Without regard to case: "json", "yaml", "wide"; anything else is Table.
Format parse_format(std::string_view text);

// The exit status of a failure with gRPC status `code`: 3, 5, 6, 7, 14 and 16
// keep their number, 0 is 0, every other code and no code give 1.
int grpc_code_to_exit_code(std::optional<int> code);

class Printer {
 public:
  explicit Printer(Format format, errout::Sink err = errout::write);

  Format format() const { return format_; }
  // json or yaml: an envelope instead of text.
  bool structured() const { return format_ == Format::Json || format_ == Format::Yaml; }

  // {"status": "ok", "data": value} in every format (indented JSON in table
  // and wide).
  Status output_data(const Value& value) const;
  // As output_data, for a value that holds the service's data as it sent it
  // (a thread's output): noted as a payload (output_form), so the shell's
  // JSON layer leaves its numbers as they were written (1.50, 1e3).
  Status output_payload(const Value& value) const;
  // json/yaml: {"status": "ok", "data": message}; otherwise the green colour
  // line "✓ message" and an empty plain line. Returns success.
  Status success(std::string_view message) const;
  // Reports a failure once: json/yaml the envelope {"status": "error",
  // "error": text} on standard output; otherwise the red colour line
  // "Error: text" and an empty plain line. The text is the status message
  // when `err` is itself a gRPC status error, else err's whole text.
  // Returns the ExitCodeError for the handler to return: exit status by
  // grpc_code_to_exit_code, marked reported, err's text.
  Error output_error(const Error& err) const;
  // `text` as given, plain, in every format: payloads (a formatter's output,
  // texts read by tools) and texts made of our own words. Notes a payload
  // (output_form), so the shell's JSON layer leaves the run's output as it
  // is.
  void output_raw(std::string_view text) const;
  // `text` terminal-safe (text::terminal_safe), plain, in every format:
  // texts that show the service's values and carry no colours of their own.
  void text(std::string_view text) const;
  // json/yaml: data is a list of one map per row keyed by the lower-cased
  // headers (null in JSON, [] in YAML when there are no rows), the cells of
  // column `painted` without our colours; otherwise the aligned table of
  // render_table(), `painted` as it says there.
  void table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
             std::optional<size_t> painted = std::nullopt) const;
  // The value alone: YAML in yaml, else indented JSON and a newline.
  void print_structured(const Value& value) const;

  // A colour line on the real standard output: the text (terminal-safe,
  // text::terminal_safe), a newline when it has none, wrapped in the colour
  // when colours are on (the reset after the newline).
  void colour_line(Colour colour, std::string_view text) const;
  // `text` on standard error as it is.
  void note(std::string_view text) const;

 private:
  Format format_;
  errout::Sink err_;
};

// JSON as the tree writes it: two-space indentation, records in field order,
// maps sorted, <, > and & escaped, integral doubles without a fraction.
std::string render_json(const Value& value);

// The borderless table: headers upper-cased ('_' and most '.' shown as
// blanks), cells wider than 30 columns wrapped at blanks with the least
// raggedness, columns as wide as their widest line; header cells followed by
// two blanks (the last by one), row cells each by two blanks. Cells are shown
// terminal-safe as a table's cell (text::Controls::Cell: a newline or tab
// shows as \n or \t, so it never starts a line of its own), but for those of
// the column `painted`, which we coloured ourselves (a status word) and are
// shown as given. Notes the header's lines (output_form::note_header_row),
// the only lines the table layer colours.
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows,
                         std::optional<size_t> painted = std::nullopt);

}  // namespace rz::mervane
