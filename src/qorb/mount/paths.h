#pragma once
// Mount paths, one way for every part of the mounts: the registry's keys,
// the daemons' command lines and the path a daemon mounts at.
#include <string>

namespace rz::qorb::mount {

// `path` made absolute against `dir` (when relative) and cleaned lexically:
// "." and ".." resolved, repeated and trailing "/" removed, symbolic links
// left alone.
std::string absolute_path_in(const std::string& dir, const std::string& path);
// The same against the working directory; `path` unchanged when the working
// directory cannot be found.
std::string absolute_path(const std::string& path);

// `path` made absolute with every symbolic link resolved, as the kernel's
// mount table spells it, yet without looking into the last component when it
// is no link: a mount there may hang or be dead. Where a folder on the way
// does not exist yet, the rest is cleaned lexically.
std::string resolved_path(const std::string& path);

}  // namespace rz::qorb::mount
