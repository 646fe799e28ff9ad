#include "qorb/mount/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace rz::qorb::mount {
namespace {

void clean_into(std::string& out, std::string_view path) {
  // Elements after the root; "." dropped, ".." removes the one before it
  // (or nothing at the root).
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
}

}  // namespace

std::string absolute_path_in(const std::string& dir, const std::string& path) {
  std::string out;
  clean_into(out, !path.empty() && path[0] == '/' ? path : dir + "/" + path);
  return out;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return absolute_path_in("/", path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return path;
  return absolute_path_in(buf, path);
}

std::string resolved_path(const std::string& path) {
  std::string p = absolute_path(path);
  // As many links as the kernel follows in one path before ELOOP.
  for (int hop = 0; hop < 40 && p != "/"; ++hop) {
    const size_t slash = p.rfind('/');
    const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    const std::string last = p.substr(slash + 1);
    char buf[PATH_MAX];
    const std::string real_parent = ::realpath(parent.c_str(), buf) != nullptr ? std::string(buf) : parent;
    p = absolute_path_in(real_parent, last);
    // readlink looks at the folder's entry only, never into a mount on it.
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return p;
    p = absolute_path_in(real_parent, std::string(buf, static_cast<size_t>(n)));
  }
  return p;
}

}  // namespace rz::qorb::mount
