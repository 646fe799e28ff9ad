/*
 * Prints the vector tree's output to standard output: replies go through rpc::record_json, lines
 * pass through text::terminal_safe, and tables are built by render_table. failure() prints its
 * text the same way line() does, then returns an Error with exit status 1 that is already marked
 * reported. table_header and render_table are free functions, so they can be tested without a
 * Printer. render_table also tells output_form which line is the header row, so the table layer
 * colours that line only.
 */
#include "lumbra/printer.h"

#include <algorithm>
#include <cctype>

#include "core/output.h"
#include "core/output_form.h"
#include "core/text.h"
#include "rpc/record_json.h"

namespace rz::lumbra {
namespace {

// True past the end of the text, so a dot at either edge counts its missing side as plain: "3."
// keeps its dot, and so does ".5".
bool plain_neighbour(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || std::isdigit(static_cast<unsigned char>(s[i]));
}

Status write_out(std::string_view text) {
  out::write(text);
  return {};
}

}  // namespace

// Exact comparison, so "JSON" and "" both select Table.
Format parse_format(std::string_view output) { return output == "json" ? Format::Json : Format::Table; }

Printer::Printer(Format format, errout::Sink err) : format_(format), err_(std::move(err)) {}

// If record_json cannot render the reply, for example because it holds a NaN score, only the line
// end is written.
Status Printer::reply(const google::protobuf::Message& reply) const {
  auto text = rpc::record_json(reply);
  return write_out(text ? *text + "\n" : std::string("\n"));
}

Status Printer::replies(
    const std::vector<std::pair<std::string, const google::protobuf::Message*>>& members) const {
  auto text = rpc::record_json(members);
  return write_out(text ? *text + "\n" : std::string("\n"));
}

// Status and failure lines carry the server's words: they go out
// terminal-safe.
Status Printer::line(std::string_view message) const {
  return write_out(text::terminal_safe(message) + "\n");
}

Status Printer::table(const std::vector<std::string>& headers,
                      const std::vector<std::vector<std::string>>& rows) const {
  return write_out(render_table(headers, rows));
}

// The line goes out first, so the text appears even though the command library prints nothing for
// a reported error. exit_status_for always returns 1 here.
Error Printer::failure(std::string_view text) const {
  (void)line(text);
  Error e{std::string(text)};
  e.set_exit_code(exit_status_for(std::nullopt));
  e.mark_reported();
  return e;
}

// Underscores become blanks before dots are judged, so in "x _.1" the dot has a blank on its left
// and is kept ("X  .1"). Dots are judged against src rather than out, so "a..1" gives "A  1": the
// second dot's left neighbour is still a dot, which is not plain.
std::string table_header(std::string_view header) {
  std::string src = text::to_upper(header);
  std::replace(src.begin(), src.end(), '_', ' ');
  // Dots are judged by their neighbours in the text before any dot changes.
  std::string out = src;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '.') continue;
    const bool keep = (i == 0 || plain_neighbour(src, i - 1)) && plain_neighbour(src, i + 1);
    if (!keep) out[i] = ' ';
  }
  // A header made only of blanks, underscores or replaced dots comes out empty.
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// Widths are counted in display columns, so a wide character counts as two. Example: the header
// "STATUS" is 6 wide and the cell "true" is 4, so "true" gets two blanks of padding.
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& given_rows) {
  // Cells hold the service's names and values: measured as they will show.
  const auto rows = text::terminal_safe_rows(given_rows);
  std::vector<std::string> shown;
  std::vector<size_t> widths;
  for (const auto& h : headers) {
    shown.push_back(table_header(h));
    widths.push_back(text::display_width(shown.back()));
  }
  for (const auto& row : rows) {
    // Cells past the number of headers are not measured and never printed.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], text::display_width(row[i]));
    }
  }
  auto pad = [&](const std::string& cell, size_t i) {
    // widths[i] is already at least this cell's width, so the difference is exactly the padding
    // needed.
    return cell + std::string(widths[i] - std::min(widths[i], text::display_width(cell)), ' ');
  };
  std::string out;
  // Every header but the last is followed by a tab; the last one gets a single blank.
  for (size_t i = 0; i < shown.size(); ++i) out += pad(shown[i], i) + (i + 1 < shown.size() ? "\t" : " ");
  // The table layer colours this row, and no data row that looks like one.
  output_form::note_header_row(out);
  out += "\n";
  for (const auto& row : rows) {
    // A short row is filled out with empty padded cells, so every line has one tab per column.
    for (size_t i = 0; i < widths.size(); ++i) out += pad(i < row.size() ? row[i] : "", i) + "\t";
    out += "\n";
  }
  return out;
}

// The gRPC code is ignored: every failing call or reply maps to status 1.
int exit_status_for(std::optional<int>) { return 1; }

}  // namespace rz::lumbra
