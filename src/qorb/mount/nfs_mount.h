#pragma once
// Pieces of the NFS mount (start_nfs_mount in daemon.h) that stand on
// their own.
#include <string>
#include <string_view>

#include "qorb/mount/daemon.h"
#include "qorb/mount/memfs.h"

namespace rz::qorb::mount {

// Copies the objects of the bucket's first listing page into `fs`, one
// after another, each file with its object's time; prints "Listing objects
// for NFS failed: ..." when the listing fails. Objects that cannot be
// fetched whole (status other than 200, a body broken off) or placed are
// left out silently.
void copy_bucket(Access& access, const std::string& bucket, MemFs& fs);

// `s` in single quotes for a POSIX shell, a quote inside as '\''.
std::string shell_quote(std::string_view s);

}  // namespace rz::qorb::mount
