/*
 * Counts how many times a mountinfo-format table lists a mount of type fuse.qorb-fuse at a given
 * path. It reads the whole file, splits it into lines, takes the fifth space-separated field as
 * the mount point and the first word after " - " as the type. Lines without five fields or that
 * separator are skipped, and mount points are compared after undoing the kernel's octal escapes.
 */
#include "qorb/mount/mountinfo.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/files.h"

namespace rz::qorb::mount {
namespace {

// A mount table field with the kernel's octal escapes (\040 for a space,
// \011, \012, \134) undone.
std::string unescape_mount_field(std::string_view f) {
  const auto octal = [&](size_t k) { return k < f.size() && f[k] >= '0' && f[k] <= '7'; };
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // Three octal digits give one byte: \040 is 4*8+0 = 32, a space. A backslash without three
      // octal digits after it is copied as it is.
      out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

}  // namespace

size_t fuse_mounts_at(const std::string& path, const std::string& mountinfo) {
  auto text = files::read_file(mountinfo);
  // A table that cannot be read counts as no mounts.
  if (!text) return 0;
  size_t count = 0;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + at, end - at);
    at = end + 1;
    // "id parent major:minor root mount-point options... - type source ..."
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 5) {
      const size_t j = std::min(line.find(' ', i), line.size());
      fields.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    const size_t dash = line.find(" - ");
    if (fields.size() < 5 || dash == std::string_view::npos) continue;
    const std::string_view rest = line.substr(dash + 3);
    if (rest.substr(0, rest.find(' ')) != "fuse.qorb-fuse") continue;
    if (unescape_mount_field(fields[4]) == path) ++count;
  }
  return count;
}

}  // namespace rz::qorb::mount
