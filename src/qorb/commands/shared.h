#pragma once
// Helpers every storage command file shares: column padding and
// the parsers of flag values that more than one group reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.h"
#include "core/error.h"
#include "qorb/tree.h"
#include "qorb_storage.pb.h"

namespace rz::qorb {

// `text` terminal-safe as a table's cell (text::Controls::Cell: newline and
// tab shown as \n and \t) and left-aligned in a column: then spaces up to
// `width` columns of display width of the safe form (an escape such as \x1b
// counts as the four it shows, a wide character as two), never cut.
std::string pad(std::string_view text, size_t width);
// `row` (one line ending in a newline) noted as a table's header row
// (output_form::note_header_row), so that the table layer colours it and no
// data row; returned as it is.
std::string header_row(std::string row);
// "true" or "false".
inline const char* bool_text(bool b) { return b ? "true" : "false"; }

// "private", "public" or "custom", trimmed and in any case; fails with
// `invalid access-mode "<as typed>" (want private | public | custom)`.
Result<tavri::qorb::storage::v1::BucketAccessMode> parse_access_mode(std::string_view text);

// `--label` items "key=value": each splits at its first "=" (key or value
// may be empty, the value keeps later "="), a later key wins. An item
// without "=" fails with `--label must be key=value (got "<item>")`.
Result<std::map<std::string, std::string>> parse_labels(const std::vector<std::string>& items);

// A flag's value when it was given on the command line, whatever the value;
// nothing when it was not (so the request leaves that field absent).
std::optional<std::string> given_string(const cli::Flag& flag);
std::optional<std::vector<std::string>> given_list(const cli::Flag& flag);
std::optional<int64_t> given_int(const cli::Flag& flag);

}  // namespace rz::qorb
