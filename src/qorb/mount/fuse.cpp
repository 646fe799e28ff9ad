#include "qorb/mount/daemon.h"
#include "qorb/mount/spooler.h"

namespace rz::qorb::mount {

// The file system itself lands next; until then the daemon sets up its
// spooler and reports that the mount could not be made.
Status start_fuse_mount(Access& access, const std::string& bucket, const std::string&) {
  auto spooler = Spooler::create(access, bucket);
  if (!spooler) return Error("failed to init spooler: " + spooler.error().text());
  (*spooler)->start();
  (*spooler)->stop();
  return Error("failed to mount FUSE: not available in this build");
}

}  // namespace rz::qorb::mount
