#pragma once
// How the vector tree prints: replies in the plain JSON form or the tree's
// text form on standard output, and a failure as one line on standard
// output that ends the command with status 1 (in both forms alike).
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/output.h"

namespace rz::lumbra {

enum class Format { Table, Json };

// Json only for exactly "json"; every other text (case differs, empty,
// "table") is Table.
Format parse_format(std::string_view output);

class Printer {
 public:
  explicit Printer(Format format, errout::Sink err = errout::write);

  bool json() const { return format_ == Format::Json; }

  // `reply` in the plain JSON form and a line end. A reply that cannot be
  // rendered (a non-finite float) prints only the line end.
  Status reply(const google::protobuf::Message& reply) const;
  // One object of named replies (null for a missing one), as reply() does.
  Status replies(const std::vector<std::pair<std::string, const google::protobuf::Message*>>& members) const;
  // `text`, terminal-safe (text::terminal_safe), and a line end.
  Status line(std::string_view text) const;
  // render_table(headers, rows).
  Status table(const std::vector<std::string>& headers,
               const std::vector<std::vector<std::string>>& rows) const;

  // Prints `text` as the command's one failure line (as line() does) and
  // returns the error the handler returns: exit status 1, already reported,
  // so the command library adds nothing. Its text is `text` (an MCP tool
  // run shows it).
  Error failure(std::string_view text) const;

  // `text` on standard error as it is.
  void note(std::string_view text) const { err_(text); }

 private:
  Format format_;
  errout::Sink err_;
};

// A table header as shown: upper case, "_" as a blank, "." as a blank unless
// each neighbour is a digit, a blank or the end, outer blanks removed.
std::string table_header(std::string_view header);

// Header row (tab after every header but the last, which gets one blank),
// then one row per entry with a tab after every cell, the last too. Columns
// are as wide as their widest cell or header in display columns; cells are
// terminal-safe (text::terminal_safe), left-aligned and padded. No entries: the header row alone.
// Notes the header row (output_form::note_header_row), the one line the
// table layer colours.
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);

// A failing call or reply ends every command with status 1, whatever the
// gRPC code.
int exit_status_for(std::optional<int> grpc_code);

}  // namespace rz::lumbra
