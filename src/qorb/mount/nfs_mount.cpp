#include "qorb/mount/daemon.h"

namespace rz::qorb::mount {

// Placeholder until the NFS server lands.
Status start_nfs_mount(Access&, const std::string&, const std::string&) {
  return Error("unsupported mount type: nfs");
}

}  // namespace rz::qorb::mount
