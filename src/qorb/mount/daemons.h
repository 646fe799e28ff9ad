#pragma once
// Which processes are our mount daemons, told from /proc: a registry entry's
// pid may belong to anything once its daemon is gone.
#include <cstdint>
#include <string>
#include <vector>

#include "qorb/mount/registry.h"

namespace rz::qorb::mount {

// Whether `pid` is the mount daemon of `entry`: its command line is
// `<exe> qorb mount-daemon -- <bucket> <path> <type>` with the entry's
// bucket and type and a path that, made absolute against the process's
// working directory, is the entry's; and its executable, when readable, is
// `exe`. `proc_root` is "/proc" outside tests. Never true for a pid <= 0,
// so a stale or missing pid can never signal another process or a group.
bool is_mount_daemon(const MountInfo& entry, const std::string& exe, const std::string& proc_root = "/proc");

// The FUSE daemons serving `mount_path` (absolute), whatever their bucket:
// the processes under `proc_root` that is_mount_daemon() takes for the
// daemon of an entry of type "fuse" at that path. Two mounts at one path
// leave the lower one's daemon unknown to the registry.
std::vector<int64_t> fuse_daemons_at(const std::string& mount_path, const std::string& exe,
                                     const std::string& proc_root = "/proc");

}  // namespace rz::qorb::mount
