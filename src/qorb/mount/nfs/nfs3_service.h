#pragma once
// The MOUNT (version 3) and NFS (version 3) programs over a MemFs. Every
// export path mounts the root. File handles name the server instance, the
// node and its generation, so they stay valid as long as the node lives.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qorb/mount/memfs.h"
#include "qorb/mount/nfs/rpc_server.h"

namespace rz::qorb::mount::nfs {

constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kNfsProgram = 100003;

class Nfs3Service {
 public:
  // `instance` tells this server's handles from another's; random per
  // daemon in use.
  Nfs3Service(MemFs& fs, uint64_t instance);

  // The RPC entry point for both programs.
  Answer dispatch(const Call& call, XdrReader& args, XdrWriter& res);

  // The handle of a node (for the tests).
  std::string handle_of(uint64_t id, uint64_t generation) const;

  // Directory listings kept for READDIR continuations.
  static constexpr size_t kListingCache = 1024;

 private:
  struct Listing {
    uint64_t dir = 0;
    std::shared_ptr<const std::vector<std::string>> names;  // ".", ".." and the sorted names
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

  // The names of `dir` for a listing that starts at `cookie`: a fresh
  // snapshot for cookie 0, else the one kept under `verifier`; false when
  // that one is gone.
  bool listing(uint64_t dir, uint64_t cookie, uint64_t& verifier,
               std::shared_ptr<const std::vector<std::string>>& names);

  MemFs& fs_;
  uint64_t instance_;
  uint64_t write_verifier_;

  std::mutex cache_mu_;
  std::unordered_map<uint64_t, Listing> listings_;
  std::list<uint64_t> lru_;  // verifiers, most recent first
  uint64_t next_verifier_;
};

}  // namespace rz::qorb::mount::nfs
