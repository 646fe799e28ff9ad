#pragma once
// The kernel's mount table as the mounts need it.
#include <cstddef>
#include <string>

namespace rz::qorb::mount {

// How many of our FUSE file systems (type fuse.qorb-fuse) are mounted at
// `path` (absolute), stacked ones included, as the mount table `mountinfo`
// (of /proc/<pid>/mountinfo's form) lists them.
size_t fuse_mounts_at(const std::string& path, const std::string& mountinfo = "/proc/self/mountinfo");

}  // namespace rz::qorb::mount
