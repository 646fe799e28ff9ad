#pragma once
// The whole tree of a MemFs as lines, depth first in name order:
// "a/" for a directory, "a/b 3" for a file of 3 bytes.
#include <string>
#include <vector>

#include "qorb/mount/memfs.h"

namespace rz::test {

inline void memfs_walk(const qorb::mount::MemFs& fs, uint64_t dir, const std::string& prefix,
                       std::vector<std::string>& out) {
  std::vector<std::string> names;
  if (fs.list(dir, names) != qorb::mount::FsError::Ok) return;
  for (const auto& n : names) {
    qorb::mount::Attr a;
    if (fs.lookup(dir, n, a) != qorb::mount::FsError::Ok) continue;
    if (a.type == qorb::mount::NodeType::Directory) {
      out.push_back(prefix + n + "/");
      memfs_walk(fs, a.id, prefix + n + "/", out);
    } else {
      out.push_back(prefix + n + " " + std::to_string(a.size));
    }
  }
}

// The attributes of the node at `path` ("/"-separated, from the root);
// false when there is none.
inline bool memfs_find(const qorb::mount::MemFs& fs, const std::string& path, qorb::mount::Attr& out) {
  uint64_t dir = qorb::mount::MemFs::kRoot;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string name =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (fs.lookup(dir, name, out) != qorb::mount::FsError::Ok) return false;
    if (slash == std::string::npos) return true;
    dir = out.id;
    start = slash + 1;
  }
}

inline std::vector<std::string> memfs_tree(const qorb::mount::MemFs& fs) {
  std::vector<std::string> out;
  memfs_walk(fs, qorb::mount::MemFs::kRoot, "", out);
  return out;
}

}  // namespace rz::test
