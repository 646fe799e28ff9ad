#pragma once
// The NFS mount's file system: directories and regular files held in
// memory, addressed by node id. Node ids are never reused, so an id that no
// longer resolves names a removed node. Every method is thread-safe: one
// shared mutex guards the whole table (readers share it).
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rz::qorb::mount {

enum class FsError {
  Ok,
  NoEnt,        // no such node or name
  Exist,        // the name is taken
  NotDir,       // a directory was needed
  IsDir,        // a file was needed
  NotEmpty,     // a directory still holds entries
  Inval,        // a bad name, or a directory moved into itself
  NameTooLong,  // more than 255 bytes
  FileTooBig,   // beyond the largest file size
  Stale,        // the node was removed
  NotSync,      // the ctime guard did not match
};

enum class NodeType { File, Directory };

struct Attr {
  NodeType type = NodeType::File;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 0;
  uint64_t size = 0;
  uint64_t id = 0;
  uint64_t generation = 0;
  // A directory's count of changes to its entries: the same count, the same
  // names (node ids are never reused, so id and count name one listing).
  uint64_t changes = 0;
  timespec atime{}, mtime{}, ctime{};
};

// A directory's attributes before and after a change (weak cache
// consistency data); `before` is empty when the directory was not found.
struct Wcc {
  std::optional<Attr> before;
  std::optional<Attr> after;
};

// How a time is set: left alone, the server's clock, or a given value.
struct TimeSet {
  enum class How { Keep, ServerTime, ClientTime } how = How::Keep;
  timespec value{};
};

struct SetAttr {
  std::optional<uint32_t> mode, uid, gid;
  std::optional<uint64_t> size;
  TimeSet atime, mtime;
};

enum class CreateHow { Unchecked, Guarded, Exclusive };

class MemFs {
 public:
  static constexpr size_t kMaxName = 255;
  static constexpr uint64_t kMaxFileSize = uint64_t(1) << 40;
  static constexpr uint64_t kRoot = 1;

  // Owned by `uid`:`gid`; the root directory exists from the start.
  MemFs(uint32_t uid, uint32_t gid);
  ~MemFs();
  MemFs(const MemFs&) = delete;
  MemFs& operator=(const MemFs&) = delete;

  // The node's attributes; Stale when no node has the id (any more).
  FsError getattr(uint64_t id, Attr& out) const;
  // The child `name` of directory `dir` ("." and ".." included).
  FsError lookup(uint64_t dir, std::string_view name, Attr& out) const;
  // Appends up to `count` bytes from `offset` to `out`; `eof` when the read
  // reached the end.
  FsError read(uint64_t id, uint64_t offset, uint32_t count, std::string& out, bool& eof) const;
  // The names of a directory, sorted ("." and ".." left out), and its count
  // of changes at that moment.
  FsError list(uint64_t dir, std::vector<std::string>& names) const;
  FsError list(uint64_t dir, std::vector<std::string>& names, uint64_t& changes) const;

  FsError setattr(uint64_t id, const SetAttr& set, const std::optional<timespec>& ctime_guard, Wcc& wcc);
  FsError write(uint64_t id, uint64_t offset, std::string_view data, Wcc& wcc);
  // A file `name` in `dir`. Unchecked truncates nothing unless `set.size`
  // says so; Guarded fails on an existing name; Exclusive succeeds again for
  // the same `verifier` (a retransmission).
  FsError create(uint64_t dir, std::string_view name, CreateHow how, const SetAttr& set, uint64_t verifier,
                 Attr& out, Wcc& dir_wcc);
  FsError mkdir(uint64_t dir, std::string_view name, const SetAttr& set, Attr& out, Wcc& dir_wcc);
  FsError remove(uint64_t dir, std::string_view name, Wcc& dir_wcc);
  FsError rmdir(uint64_t dir, std::string_view name, Wcc& dir_wcc);
  // Moves atomically; replaces a file, or an empty directory, at the target.
  FsError rename(uint64_t from_dir, std::string_view from_name, uint64_t to_dir, std::string_view to_name,
                 Wcc& from_wcc, Wcc& to_wcc);

  // The file at `key` ("/"-separated), directories made as needed, created
  // empty or truncated; nullopt when the key names no place in the tree
  // (an empty, "." or ".." segment) or runs through a file or names a
  // directory. `expected_size` (the object's listed size) lets writes
  // allocate each chunk once.
  std::optional<uint64_t> open_truncated(std::string_view key, uint64_t expected_size = 0);
  // Takes the file `id` out of the tree (a copy that turned out not to be
  // one), with the directories above it it leaves empty: open_truncated
  // made them for it. No-op for a directory or an unknown id.
  void drop_file(uint64_t id);
  // Gives node `id` the access, modification and change time `t` (a copied
  // object's own time); no-op for an unknown id.
  void set_times(uint64_t id, timespec t);

  // Bytes held in files and the number of nodes.
  void usage(uint64_t& bytes, uint64_t& nodes) const;

 private:
  struct Node;
  using Lock = std::unique_lock<std::shared_mutex>;
  using SharedLock = std::shared_lock<std::shared_mutex>;

  Node* find(uint64_t id) const;
  Node* find_dir(uint64_t id, FsError& err) const;
  Node* child(const Node& dir, std::string_view name) const;
  Attr attr_of(const Node& n) const;
  Node& add_node(Node& dir, std::string name, NodeType type, uint32_t mode);
  void unlink(Node& dir, const std::string& name);
  FsError apply(Node& n, const SetAttr& set);
  static FsError check_name(std::string_view name);
  static void touch(Node& n);

  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<Node>> nodes_;
  uint64_t next_id_ = kRoot;
  uint64_t bytes_ = 0;
  uint32_t uid_, gid_;
};

}  // namespace rz::qorb::mount
