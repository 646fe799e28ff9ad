/*
 * Implements the shared helpers of the storage commands: padding of table cells and marking of
 * header rows for text output, and parsers that turn flag values into an access mode, a label map
 * or optional request fields.
 */
#include "qorb/commands/shared.h"

#include "cli/value_text.h"
#include "core/output_form.h"
#include "core/text.h"

namespace rz::qorb {

namespace storage = tavri::qorb::storage::v1;

std::string pad(std::string_view text, size_t width) {
  // The cell as it will show, one line whatever it holds, so its escapes
  // count towards the width; wide characters take two columns.
  std::string out = text::terminal_safe(text, text::Controls::Cell);
  // Width is measured on the escaped form, so a tab counts as two columns. A cell already at or
  // past the width gets no padding and is never cut.
  const size_t shown = text::display_width(out);
  if (shown < width) out.append(width - shown, ' ');
  return out;
}

std::string header_row(std::string row) {
  std::string_view line = row;
  // Only the trailing newline is dropped for the note; the row itself is returned unchanged.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  output_form::note_header_row(line);
  return row;
}

Result<storage::BucketAccessMode> parse_access_mode(std::string_view text) {
  // The mode is compared as an exact lower-case word after trimming, so "pub lic" fails. The error
  // quotes the text as it was passed, untrimmed.
  std::string mode = text::to_lower(text::trim_space(text));
  if (mode == "private") return storage::BUCKET_ACCESS_MODE_PRIVATE;
  if (mode == "public") return storage::BUCKET_ACCESS_MODE_PUBLIC;
  if (mode == "custom") return storage::BUCKET_ACCESS_MODE_CUSTOM;
  return Error("invalid access-mode " + cli::value_text::quote(text) + " (want private | public | custom)");
}

Result<std::map<std::string, std::string>> parse_labels(const std::vector<std::string>& items) {
  std::map<std::string, std::string> labels;
  for (const std::string& item : items) {
    // find takes the first =, so "b=x=y" gives key b and value x=y. Assigning through operator[]
    // overwrites an earlier key, so a later item wins.
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      return Error("--label must be key=value (got " + cli::value_text::quote(item) + ")");
    labels[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return labels;
}

std::optional<std::string> given_string(const cli::Flag& flag) {
  // changed() separates a flag given as empty from one left out, so an empty --name is still sent.
  return flag.changed() ? std::optional(flag.as_string()) : std::nullopt;
}

std::optional<std::vector<std::string>> given_list(const cli::Flag& flag) {
  return flag.changed() ? std::optional(flag.as_list()) : std::nullopt;
}

std::optional<int64_t> given_int(const cli::Flag& flag) {
  return flag.changed() ? std::optional(flag.as_int()) : std::nullopt;
}

}  // namespace rz::qorb
