#pragma once
// File writes. Nothing else in the program opens a file for writing by hand.
#include <sys/types.h>

#include <chrono>
#include <istream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rz::files {

// Writes `data` to `path` atomically: a temporary file in the same directory,
// fsync, rename. A new file gets `new_mode`; an existing file keeps its mode
// unless `tighten` is set, in which case group and other bits are removed.
// A path that is a symbolic link is written through to its target.
enum class ModePolicy { Keep, Tighten };
Status write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode = 0600,
                         ModePolicy policy = ModePolicy::Keep);

// For the last moment before the process ends (_exit): removes the
// temporary files of the write_file_atomic calls under way, and makes such a
// call wait for the end instead of going on. Async-signal-safe.
void abandon_writes();

// Removes the temporary files that write_file_atomic of `path` left when the
// process writing it was killed mid-write (".<name>.tmp<digits>" beside the
// file `path` leads to: symbolic links are followed as the write follows
// them). Only for a writer that holds the lock every writer of `path` takes,
// so that none of them is a write under way.
void remove_stale_temporaries(const std::string& path);

// Creates `path` and its parents with `mode` (default 0700). Existing
// directories are left as they are.
Status ensure_dir(const std::string& path, mode_t mode = 0700);

// Reads a whole (small) file. Errors carry the OS text.
Result<std::string> read_file(const std::string& path);

// The bytes of `path`, or of `in` to its end when `path` is "" or "-" (a
// payload argument that names standard input). Fails with "open <path>:
// <reason>", "read <path>: <reason>" (os_reason) or "read standard input:
// input/output error".
Result<std::string> read_path_or_stdin(const std::string& path, std::istream& in);

// The OS text of `err` with its first letter in lower case ("no such file
// or directory"): how the storage tree and its mounts word OS errors.
std::string os_reason(int err);

// The largest settings or document file that read_regular_file accepts.
inline constexpr size_t kMaxDocumentBytes = size_t{16} << 20;

// Reads a settings or document file whole, without ever blocking: the open
// does not wait (a FIFO), anything but a regular file is refused, and so is a
// file longer than `max_bytes` (a link to /dev/zero, a runaway log). Every
// refusal is an error with a one-line text; readers treat it as unreadable.
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes = kMaxDocumentBytes);

// Whether anything is at `path`. NoFollow: a symbolic link counts itself,
// even dangling; Follow: only when what it points at exists.
enum class Links { NoFollow, Follow };
bool exists(const std::string& path, Links links = Links::NoFollow);

// The file a write of `path` lands in: `path` with its symbolic links
// followed (a dangling link names the file it would create).
std::string link_target(const std::string& path);

// An exclusive flock(2) on a lock file of its own, held until the object
// dies (closing releases it, also when the process ends). The lock file
// carries no data: the file it guards is replaced by rename, so it cannot
// carry the lock itself. Locks taken through separate acquire() calls
// exclude each other also within one process.
class FileLock {
 public:
  static constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

  // Opens (creating it 0600) the lock file at `path` and takes the lock,
  // waiting at most `wait` for another holder to let go. Errors: the OS
  // text of the open, or "<path>: still locked by another process after
  // <wait>" when the wait ran out.
  static Result<FileLock> acquire(const std::string& path, std::chrono::milliseconds wait);

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// $HOME, or an error when it is unset or empty.
Result<std::string> home_dir();

// The system's directory for temporary files: $TMPDIR, else /tmp.
std::string temp_dir();

// A new, empty file without a name in temp_dir(), open for reading and
// writing (close-on-exec): the system frees it when its last descriptor
// closes, however the process ends, so nothing is left behind to remove.
// Where the file system cannot make a file without a name, a named one
// (mode 0600) is made and unlinked at once. Fails with "create a temporary
// file in <dir>: <reason>".
Result<int> open_unnamed_temp();

}  // namespace rz::files
