#pragma once
// What a mount daemon (`qorb mount-daemon`) gives the bucket mounts: the
// storage settings as they stand at each request, since a daemon outlives
// the token it started with and other commands keep refreshing the file.
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "qorb/client.h"
#include "qorb/mount/mount_type.h"
#include "qorb/object_io.h"
#include "qorb/settings.h"

namespace rz::qorb::mount {

class Access {
 public:
  virtual ~Access() = default;
  // Endpoint, token and organisation for object bytes, re-read from the
  // configuration file when it changed since the last call. Thread-safe.
  virtual ObjectAccess object_access() = 0;
  // The same for the read path, where a look at the file on every call
  // would cost more than the read: the file is looked at again only once a
  // second has passed since it last was (by any call). Thread-safe.
  virtual ObjectAccess recent_object_access() { return object_access(); }
  // A storage client on the same settings. Thread-safe.
  virtual std::unique_ptr<Client> client() = 0;
};

// Mounts `bucket` at `mount_path` and serves it until unmounted (FUSE) or
// for the life of the process (NFS). Failures carry the texts the daemon's
// command prints ("failed to init spooler: ...", ...). A FUSE mount runs
// `up` once its file system is mounted and its start line written.
Status start_fuse_mount(Access& access, const std::string& bucket, const std::string& mount_path,
                        const std::function<void()>& up = {});
Status start_nfs_mount(Access& access, const std::string& bucket, const std::string& mount_path);

// The daemon's Access over the tree's settings as they stood at start
// (endpoint, flags): the token and organisation are resolved afresh, in the
// usual order, whenever the configuration file's stamp (files::Stamp) changed
// since it was last read, and again after a read within a tick of a change,
// until the stamp has settled. The daemon never calls the identity provider
// itself. `settings` must outlive the result and be left to it (the result
// locks around every use).
std::unique_ptr<Access> settings_access(Settings& settings);

// Serves `bucket` at `mount_path` by `type`.
Status start_mount(Access& access, const std::string& bucket, const std::string& mount_path, MountType type,
                   const std::function<void()>& up = {});

}  // namespace rz::qorb::mount
