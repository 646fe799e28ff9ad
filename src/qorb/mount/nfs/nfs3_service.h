#pragma once
// The MOUNT (version 3) and NFS (version 3) programs over a MemFs. Every
// export path mounts the root. File handles name the server instance, the
// node and its generation, so they stay valid as long as the node lives.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorb/mount/memfs.h"
#include "qorb/mount/nfs/rpc_server.h"

namespace rz::qorb::mount::nfs {

constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kNfsProgram = 100003;

struct Nfs3Options {
  // The bytes of directory listings kept for READDIR continuations; past
  // it the least recently used verifiers are forgotten (the newest listing
  // is always kept, however large).
  size_t listing_bytes = size_t(64) << 20;
};

class Nfs3Service {
 public:
  // `instance` tells this server's handles from another's; random per
  // daemon in use.
  Nfs3Service(MemFs& fs, uint64_t instance, Nfs3Options options = {});

  // The RPC entry point for both programs.
  Answer dispatch(const Call& call, XdrReader& args, XdrWriter& res);

  // The handle of a node (for the tests).
  std::string handle_of(uint64_t id, uint64_t generation) const;

  // Verifiers of directory listings kept for READDIR continuations.
  static constexpr size_t kListingCache = 1024;

 private:
  // The names of one directory at one count of changes: ".", ".." and the
  // sorted names, packed in one buffer. Shared by every verifier handed
  // out for that directory and count, so repeated listings cost one copy.
  class Names {
   public:
    void reserve(size_t count, size_t bytes) {
      bytes_.reserve(bytes);
      ends_.reserve(count);
    }
    void push_back(std::string_view name) {
      bytes_ += name;
      ends_.push_back(bytes_.size());
    }
    size_t size() const { return ends_.size(); }
    std::string_view operator[](size_t i) const {
      size_t begin = i == 0 ? 0 : ends_[i - 1];
      return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    size_t memory() const { return sizeof(*this) + bytes_.capacity() + ends_.capacity() * sizeof(size_t); }

   private:
    std::string bytes_;
    std::vector<size_t> ends_;
  };
  using SnapshotKey = std::pair<uint64_t, uint64_t>;  // directory, its count of changes
  struct Snapshot {
    std::shared_ptr<const Names> names;
    size_t verifiers = 0;  // that refer to it
  };
  struct Listing {
    SnapshotKey key;
    std::list<uint64_t>::iterator lru;
  };

  Answer mount(const Call& call, XdrReader& args, XdrWriter& res);
  Answer nfs(const Call& call, XdrReader& args, XdrWriter& res);

  // A handle's node id; 0 with `status` set when it is malformed or stale.
  uint64_t resolve(std::string_view handle, uint32_t& status) const;
  void put_handle(XdrWriter& w, const Attr& a) const;
  void put_post_op(XdrWriter& w, uint64_t id) const;

  uint32_t getattr(XdrReader& in, XdrWriter& out);
  uint32_t setattr(XdrReader& in, XdrWriter& out);
  uint32_t lookup(XdrReader& in, XdrWriter& out);
  uint32_t access(const Call& call, XdrReader& in, XdrWriter& out);
  uint32_t read(XdrReader& in, XdrWriter& out);
  uint32_t write(XdrReader& in, XdrWriter& out);
  uint32_t create(XdrReader& in, XdrWriter& out);
  uint32_t mkdir(XdrReader& in, XdrWriter& out);
  uint32_t remove(XdrReader& in, XdrWriter& out, bool dir);
  uint32_t rename(XdrReader& in, XdrWriter& out);
  uint32_t readdir(XdrReader& in, XdrWriter& out, bool plus);
  uint32_t fsstat(XdrReader& in, XdrWriter& out);
  uint32_t fsinfo(XdrReader& in, XdrWriter& out);
  uint32_t pathconf(XdrReader& in, XdrWriter& out);
  uint32_t commit(XdrReader& in, XdrWriter& out);

  // The names of `dir` for a listing that starts at `cookie`: for cookie 0
  // the directory as it is now (`changes` is its count of changes) under a
  // new verifier, else the snapshot kept under `verifier`; false when that
  // one is gone.
  bool listing(uint64_t dir, uint64_t changes, uint64_t cookie, uint64_t& verifier,
               std::shared_ptr<const Names>& names);
  // Forgets the least recently used verifier, and its snapshot when no other
  // verifier refers to it. Called with cache_mu_ held.
  void forget_oldest_listing();

  MemFs& fs_;
  uint64_t instance_;
  uint64_t write_verifier_;
  Nfs3Options options_;

  std::mutex cache_mu_;
  std::unordered_map<uint64_t, Listing> listings_;
  std::map<SnapshotKey, Snapshot> snapshots_;
  size_t snapshot_bytes_ = 0;
  std::list<uint64_t> lru_;  // verifiers, most recent first
  uint64_t next_verifier_;
};

}  // namespace rz::qorb::mount::nfs
