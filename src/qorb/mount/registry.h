#pragma once
// The mount registry: $HOME/.qorb/mounts.json, the one link between the
// mount commands and the daemons they started. A JSON object keyed by the
// absolute mount path; nothing is kept in memory, every operation reads the
// file afresh and every change rewrites it whole.
//
// Operations are serialised within the process by a mutex and between
// processes by flock on "mounts.json.lock" beside the file, held around
// load, change and save; the file itself is replaced atomically, so a crash
// mid-write never leaves a half-written registry. Holders let go within
// milliseconds, so an operation waits for the lock only as long as the
// configuration document's writers do (30 s) and then fails with "<lock
// file>: still locked by another process after 30 s".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace rz::qorb::mount {

struct MountInfo {
  std::string bucket;      // as typed for `mount`
  std::string mount_path;  // absolute
  std::string type;        // as typed ("fuse", "nfs" or anything else)
  int64_t pid = 0;         // the daemon's
  std::string created_at;  // RFC 3339, local zone
};

// Entries by absolute mount path, in byte order (the file's key order).
using MountTable = std::map<std::string, MountInfo>;

class Registry {
 public:
  // Finds the home directory, makes "$HOME/.qorb" (parents included, 0755)
  // and names "mounts.json" in it. Fails with the platform's text. The lock
  // wait is default_lock_wait().
  static Result<Registry> open();
  // The same under `home` instead of $HOME, waiting `lock_wait` for the lock.
  static Result<Registry> open_in(const std::string& home);
  static Result<Registry> open_in(const std::string& home, std::chrono::milliseconds lock_wait);

  // 30 s, or RZ_MOUNT_REGISTRY_LOCK_WAIT_MS as env::milliseconds reads it
  // (for tests of the program, which cannot wait that long): whole
  // milliseconds, 0 included; a malformed value leaves the 30 s.
  static std::chrono::milliseconds default_lock_wait();

  // Stores an entry under the absolute form of `mount_path`, replacing one
  // already there. `created_at` is written in the local zone.
  Status register_mount(const std::string& bucket, const std::string& mount_path, const std::string& type,
                        int64_t pid, std::chrono::system_clock::time_point created_at) const;
  // The same for a daemon that `start` starts and whose pid it returns,
  // called with the registry locked and read: a registry that cannot be
  // locked or read starts nothing. An error of `start` is returned as it is,
  // the registry left alone. When the entry cannot be saved after a start,
  // the save's error is returned and undoing the start is the caller's.
  Status register_mount(const std::string& bucket, const std::string& mount_path, const std::string& type,
                        const std::function<Result<int64_t>()>& start,
                        std::chrono::system_clock::time_point created_at) const;
  // Removes the entry of `mount_path` (made absolute); "mount path %s not
  // found in registry" with the absolute path when there is none.
  Status unregister(const std::string& mount_path) const;
  // All entries, by path.
  Result<std::vector<MountInfo>> list() const;
  // The entry of `mount_path` (made absolute), or the error of unregister.
  Result<MountInfo> get(const std::string& mount_path) const;

  const std::string& file_path() const { return file_path_; }

 private:
  Registry(std::string file_path, std::chrono::milliseconds lock_wait)
      : file_path_(std::move(file_path)), lock_wait_(lock_wait) {}
  std::string file_path_;
  std::chrono::milliseconds lock_wait_;
};

// The registry file's entries. A JSON null is an empty table; anything but
// an object of entries (an empty text included) or a field of the wrong
// type is an error with the JSON reader's text. Invalid UTF-8 becomes
// U+FFFD. Keys missing from an entry take their zero values.
Result<MountTable> parse_mount_table(std::string_view text);
// The registry file's text: two-space indentation, paths in byte order, the
// entry's keys in a fixed order, no final newline.
std::string render_mount_table(const MountTable& table);

// A moment as the registry writes it: RFC 3339 in the local zone with up to
// nine fractional digits.
std::string created_at_text(std::chrono::system_clock::time_point t);

}  // namespace rz::qorb::mount
