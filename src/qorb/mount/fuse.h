#pragma once
// The bucket as one flat, read-only directory served over FUSE: every
// object a regular file named by its key. The kernel caches nothing: each
// listing is one ListObjects, each lookup one GetObjectInfo, each read one
// ranged GET of the bytes asked for. Here, an inode keeps the size and time
// of its last lookup (getattr answers from them) and an open file the size
// and ETag of the lookup before its open, so that its reads fail rather
// than mix in another version's bytes.
//
// The operations answer through Reply, so they run without the kernel in
// tests; the FUSE adapter in fuse.cpp answers the kernel's requests.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qorb/mount/daemon.h"

namespace rz::qorb::mount {

inline constexpr uint64_t kRootInode = 1;

struct DirEntry {
  std::string name;
  mode_t type;   // S_IFDIR or S_IFREG
  off_t next;    // the offset that continues after this entry
  uint64_t ino;  // the number a lookup of the name gives
};

// How one operation answers; exactly one answer per operation (forget has
// none).
class Reply {
 public:
  virtual ~Reply() = default;
  // A name resolved: its inode and attributes, to be cached for no time.
  virtual void entry(uint64_t ino, const struct stat& attr) = 0;
  virtual void attr(const struct stat& attr) = 0;
  // A file or directory opened with `handle`; files read directly (no page
  // cache kept).
  virtual void opened(uint64_t handle, bool direct_io) = 0;
  virtual void data(std::string_view bytes) = 0;
  // Directory entries from the offset asked for, in order; the answer holds
  // as many as fit in `size` bytes.
  virtual void entries(const std::vector<DirEntry>& entries, size_t size) = 0;
  // An error number, or 0 for success with nothing to add.
  virtual void error(int err) = 0;
  // Runs `cancel` when the request is abandoned before it is answered (at
  // once when it already was): its caller is being ended by a signal, or
  // was sent SIGINT or SIGQUIT. Any other caught signal, or a stopping one,
  // abandons nothing.
  virtual void on_interrupt(std::function<void()> cancel) = 0;
};

class BucketFs {
 public:
  BucketFs(Access& access, std::string bucket);
  ~BucketFs();

  void lookup(uint64_t parent, const std::string& name, Reply& r);
  void forget(uint64_t ino, uint64_t nlookup);
  void getattr(uint64_t ino, Reply& r);
  void opendir(uint64_t ino, Reply& r);
  void readdir(uint64_t handle, size_t size, off_t off, Reply& r);
  void releasedir(uint64_t handle, Reply& r);
  void open(uint64_t ino, Reply& r);
  // Reads through `handle` (open's) with the version it opened, or, with
  // none, the inode's last lookup. No thread waits for the service's reply:
  // `r` answers once it has come, most often on the HTTP client's waiting
  // thread (http::get_into_async), and is kept until then.
  void read(uint64_t ino, size_t size, off_t off, std::shared_ptr<Reply> r, uint64_t handle = 0);
  // The same, returning once `r` has answered.
  void read(uint64_t ino, size_t size, off_t off, Reply& r, uint64_t handle = 0);
  void release(uint64_t handle, Reply& r);

  // Bounds each listing and lookup, so that a silent service fails them
  // rather than hold the caller (and a serving thread) for ever: the
  // storage calls' usual limit unless a test wants it short. Set before use.
  void set_call_limit(std::chrono::milliseconds limit) { call_limit_ = limit; }

  // Inodes the kernel still refers to, the root aside.
  size_t inodes() const;

  // The inode number of `key` when no other object the kernel refers to
  // holds it: the same at every lookup and in every listing, and in every
  // mount of the bucket, so tools that compare a looked-up file with the one
  // they opened (cp, install, rsync) see one file. Never the root's, 0, or
  // the number FUSE reads as unknown.
  static uint64_t key_inode(std::string_view key);
  // Directory handles not yet released.
  size_t open_dirs() const;

 private:
  struct Inode {
    std::string key;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string etag;  // empty when the service gave none
    uint64_t lookups = 0;
  };
  // The version a file was opened on.
  struct OpenFile {
    std::string key;
    uint64_t size = 0;
    std::string etag;
  };
  struct Listing;
  struct ReadOp;

  // Sends a read's GET, and answers it once the reply has come (got).
  void get(std::shared_ptr<ReadOp> op);
  void got(std::shared_ptr<ReadOp> op, const Result<ObjectReply>& reply, uint64_t used);

  struct stat file_attr(uint64_t ino, const Inode& node) const;
  struct stat root_attr() const;
  // The number a lookup of `key` gives now; mu_ held.
  uint64_t inode_for(const std::string& key) const;

  Access& access_;
  const std::string bucket_;
  std::chrono::milliseconds call_limit_ = kDefaultTimeout;
  const uid_t uid_;
  const gid_t gid_;
  const struct timespec started_;  // the root's times

  mutable std::mutex mu_;  // guards the tables below
  // Only the objects the kernel refers to: an object forgotten and looked up
  // again gets its number back from key_inode().
  std::map<uint64_t, Inode> inodes_;
  std::map<std::string, uint64_t, std::less<>> by_key_;
  uint64_t next_handle_ = 1;
  std::map<uint64_t, std::shared_ptr<Listing>> listings_;
  std::map<uint64_t, OpenFile> open_files_;
};

// Whether `key` can be one directory entry: not empty, ".", "..", no "/"
// or NUL, at most 255 bytes. The kernel refuses a whole listing that holds
// one entry of any other name.
bool is_entry_name(std::string_view key);

}  // namespace rz::qorb::mount
