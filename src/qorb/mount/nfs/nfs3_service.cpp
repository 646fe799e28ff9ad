/*
 * Serves the MOUNT and NFSv3 programs over a MemFs. dispatch routes each RPC call by program; a
 * procedure decodes its arguments from the XdrReader, turns the file handle into a node id with
 * resolve, calls the file system and encodes the reply into the XdrWriter. Handles carry this
 * service's instance, the node id and its generation, so a handle from another instance or for a
 * removed node answers Stale. READDIR pages come from cached snapshots of a directory's sorted
 * names, keyed by directory and change count, shared by the verifiers handed to clients and
 * dropped oldest first under cache_mu_. Every write is stored at once, so WRITE and COMMIT report
 * one verifier for the whole instance.
 */
#include "qorb/mount/nfs/nfs3_service.h"

#include <algorithm>
#include <cstring>

namespace rz::qorb::mount::nfs {
namespace {

// nfsstat3 values.
enum : uint32_t {
  kOk = 0,
  kNoEnt = 2,
  kIo = 5,
  kExist = 17,
  kNotDir = 20,
  kIsDir = 21,
  kInval = 22,
  kFBig = 27,
  kNameTooLong = 63,
  kNotEmpty = 66,
  kStale = 70,
  kBadHandle = 10001,
  kNotSync = 10002,
  kBadCookie = 10003,
  kNotSupp = 10004,
  kTooSmall = 10005,
};

// NFS procedures.
enum : uint32_t {
  kNull = 0,
  kGetattr,
  kSetattr,
  kLookup,
  kAccess,
  kReadlink,
  kRead,
  kWrite,
  kCreate,
  kMkdir,
  kSymlink,
  kMknod,
  kRemove,
  kRmdir,
  kRename,
  kLink,
  kReaddir,
  kReaddirplus,
  kFsstat,
  kFsinfo,
  kPathconf,
  kCommit,
};

// ACCESS bits.
enum : uint32_t {
  kAccessRead = 1,
  kAccessLookup = 2,
  kAccessModify = 4,
  kAccessExtend = 8,
  kAccessDelete = 0x10,
  kAccessExecute = 0x20,
};

// Also caps READ counts and READDIR byte limits, whatever the client asks.
constexpr uint32_t kMaxIo = 1 << 20;        // rtmax and wtmax
constexpr uint32_t kPreferredIo = 1 << 16;  // rtpref and wtpref
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxNameArg = 1024;  // longer than any valid name, so NAMETOOLONG can answer
constexpr uint32_t kFileSync = 2;
constexpr char kHandleMagic[4] = {'R', 'Z', 'N', 'F'};
// A handle is the four magic bytes followed by the instance, the node id and the generation, eight
// big-endian bytes each: 4 + 3*8 = 28.
constexpr size_t kHandleSize = 28;
constexpr uint64_t kFsid = 0x727a6e6673ULL;

// Encoded sizes, for READDIR's byte limits.
constexpr size_t kFattrSize = 84;
constexpr size_t kPostOpAttrSize = 4 + kFattrSize;
// A presence boolean, the opaque's length word and the 28 handle bytes: 36.
constexpr size_t kPostOpFhSize = 4 + 4 + kHandleSize;

uint32_t status_of(FsError e) {
  switch (e) {
    case FsError::Ok:
      return kOk;
    case FsError::NoEnt:
      return kNoEnt;
    case FsError::Exist:
      return kExist;
    case FsError::NotDir:
      return kNotDir;
    case FsError::IsDir:
      return kIsDir;
    case FsError::NotEmpty:
      return kNotEmpty;
    case FsError::Inval:
      return kInval;
    case FsError::NameTooLong:
      return kNameTooLong;
    case FsError::FileTooBig:
      return kFBig;
    case FsError::Stale:
      return kStale;
    case FsError::NotSync:
      return kNotSync;
  }
  return kIo;
}

void put_time(XdrWriter& w, const timespec& t) {
  w.u32(uint32_t(t.tv_sec));
  w.u32(uint32_t(t.tv_nsec));
}

void put_fattr(XdrWriter& w, const Attr& a) {
  // The file type is 2 for a directory and 1 otherwise; the bytes used are reported as the size.
  w.u32(a.type == NodeType::Directory ? 2 : 1);
  w.u32(a.mode);
  w.u32(a.nlink);
  w.u32(a.uid);
  w.u32(a.gid);
  w.u64(a.size);
  w.u64(a.size);  // used
  w.u32(0);       // rdev
  w.u32(0);
  w.u64(kFsid);
  w.u64(a.id);
  put_time(w, a.atime);
  put_time(w, a.mtime);
  put_time(w, a.ctime);
}

void put_post_op_attr(XdrWriter& w, const std::optional<Attr>& a) {
  w.boolean(a.has_value());
  if (a) put_fattr(w, *a);
}

void put_wcc(XdrWriter& w, const Wcc& wcc) {
  // The pre-operation part carries only size, mtime and ctime; it is absent when the directory was
  // not found.
  w.boolean(wcc.before.has_value());
  if (wcc.before) {
    w.u64(wcc.before->size);
    put_time(w, wcc.before->mtime);
    put_time(w, wcc.before->ctime);
  }
  put_post_op_attr(w, wcc.after);
}

timespec read_time(XdrReader& r) {
  timespec t{};
  t.tv_sec = r.u32();
  t.tv_nsec = r.u32();
  // An out-of-range nanosecond count fails the reader, so the call answers GarbageArgs.
  if (t.tv_nsec >= 1000000000) r.fail();
  return t;
}

TimeSet read_time_set(XdrReader& r) {
  TimeSet t;
  // 0 leaves the time alone, 1 takes the server's clock and 2 carries a client time; any other
  // value fails the decode.
  switch (r.u32()) {
    case 0:
      break;
    case 1:
      t.how = TimeSet::How::ServerTime;
      break;
    case 2:
      t.how = TimeSet::How::ClientTime;
      t.value = read_time(r);
      break;
    default:
      r.fail();
  }
  return t;
}

SetAttr read_sattr(XdrReader& r) {
  SetAttr s;
  // Each attribute is preceded by a boolean telling whether it is set; unset ones stay nullopt and
  // are left unchanged.
  if (r.boolean()) s.mode = r.u32();
  if (r.boolean()) s.uid = r.u32();
  if (r.boolean()) s.gid = r.u32();
  if (r.boolean()) s.size = r.u64();
  s.atime = read_time_set(r);
  s.mtime = read_time_set(r);
  return s;
}

// Length word, bytes and padding to four: a 5-byte name takes 4 + 5 + 3 = 12 bytes.
size_t xdr_string_size(size_t n) { return 4 + n + XdrReader::pad(n); }

uint64_t get_u64(std::string_view b) {
  uint64_t v = 0;
  // Big-endian, the first byte most significant; applied to 8 bytes it reverses u64_bytes.
  for (char c : b) v = v << 8 | uint8_t(c);
  return v;
}

std::string u64_bytes(uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = char(v & 0xff);
  return b;
}

}  // namespace

// The write verifier is fixed from the instance for the service's life; the READDIR verifier
// counter starts odd, so the first one handed out is never zero.
Nfs3Service::Nfs3Service(MemFs& fs, uint64_t instance, Nfs3Options options)
    : fs_(fs),
      instance_(instance),
      write_verifier_(instance ^ 0x5a5a5a5a5a5a5a5aULL),
      options_(options),
      next_verifier_(instance | 1) {}

std::string Nfs3Service::handle_of(uint64_t id, uint64_t generation) const {
  // Magic, instance, id and generation in that order; resolve reads them back at offsets 4, 12 and
  // 20.
  return std::string(kHandleMagic, 4) + u64_bytes(instance_) + u64_bytes(id) + u64_bytes(generation);
}

uint64_t Nfs3Service::resolve(std::string_view handle, uint32_t& status) const {
  // A wrong length or magic makes a bad handle rather than a stale one.
  if (handle.size() != kHandleSize || handle.substr(0, 4) != std::string_view(kHandleMagic, 4)) {
    status = kBadHandle;
    return 0;
  }
  Attr a;
  uint64_t id = get_u64(handle.substr(12, 8));
  // A handle from another instance, for a node no longer present or with another generation is
  // stale; id 0 is returned on any failure, and callers test it before touching fs_.
  if (get_u64(handle.substr(4, 8)) != instance_ || fs_.getattr(id, a) != FsError::Ok ||
      a.generation != get_u64(handle.substr(20, 8))) {
    status = kStale;
    return 0;
  }
  status = kOk;
  return id;
}

void Nfs3Service::put_handle(XdrWriter& w, const Attr& a) const { w.opaque(handle_of(a.id, a.generation)); }

void Nfs3Service::put_post_op(XdrWriter& w, uint64_t id) const {
  Attr a;
  // Id 0, the failed-resolve value, and a node removed since both give an absent attribute instead
  // of an error.
  if (id != 0 && fs_.getattr(id, a) == FsError::Ok) {
    put_post_op_attr(w, a);
  } else {
    w.boolean(false);
  }
}

Answer Nfs3Service::dispatch(const Call& call, XdrReader& args, XdrWriter& res) {
  if (call.prog == kMountProgram) return mount(call, args, res);
  if (call.prog == kNfsProgram) return nfs(call, args, res);
  return {AcceptStat::ProgUnavail};
}

Answer Nfs3Service::mount(const Call& call, XdrReader& in, XdrWriter& out) {
  if (call.vers != 3) return {AcceptStat::ProgMismatch, 3, 3};
  switch (call.proc) {
    case 0:
      break;   // NULL
    case 1: {  // MNT: every path mounts the root
      in.opaque(kMaxPath);
      if (!in.ok()) return {AcceptStat::GarbageArgs};
      Attr root;
      (void)fs_.getattr(MemFs::kRoot, root);
      // Status, the root's handle, then a list of two accepted auth flavors.
      out.u32(kOk);
      put_handle(out, root);
      out.u32(2);
      out.u32(1);  // AUTH_SYS
      out.u32(0);  // AUTH_NULL
      break;
    }
    case 2:
      out.boolean(false);
      break;  // DUMP: no mounts recorded
    case 3:   // UMNT
      in.opaque(kMaxPath);
      if (!in.ok()) return {AcceptStat::GarbageArgs};
      break;
    case 4:
      break;  // UMNTALL
    case 5:   // EXPORT: "/" for everyone
      // One export entry for "/" with an empty group list, then the end of the export list.
      out.boolean(true);
      out.opaque("/");
      out.boolean(false);
      out.boolean(false);
      break;
    default:
      return {AcceptStat::ProcUnavail};
  }
  return {};
}

Answer Nfs3Service::nfs(const Call& call, XdrReader& in, XdrWriter& out) {
  if (call.vers != 3) return {AcceptStat::ProgMismatch, 3, 3};
  uint32_t done = kOk;
  switch (call.proc) {
    case kNull:
      return {};
    case kGetattr:
      done = getattr(in, out);
      break;
    case kSetattr:
      done = setattr(in, out);
      break;
    case kLookup:
      done = lookup(in, out);
      break;
    case kAccess:
      done = access(call, in, out);
      break;
    case kRead:
      done = read(in, out);
      break;
    case kWrite:
      done = write(in, out);
      break;
    case kCreate:
      done = create(in, out);
      break;
    case kMkdir:
      done = mkdir(in, out);
      break;
    case kRemove:
      done = remove(in, out, false);
      break;
    case kRmdir:
      done = remove(in, out, true);
      break;
    case kRename:
      done = rename(in, out);
      break;
    case kReaddir:
      done = readdir(in, out, false);
      break;
    case kReaddirplus:
      done = readdir(in, out, true);
      break;
    case kFsstat:
      done = fsstat(in, out);
      break;
    case kFsinfo:
      done = fsinfo(in, out);
      break;
    case kPathconf:
      done = pathconf(in, out);
      break;
    case kCommit:
      done = commit(in, out);
      break;
    case kReadlink:
      // Unsupported procedures still answer a status and the absent attribute or wcc parts their
      // replies carry.
      out.u32(kNotSupp);
      out.boolean(false);
      break;
    case kSymlink:
    case kMknod:
      out.u32(kNotSupp);
      put_wcc(out, {});
      break;
    case kLink:
      out.u32(kNotSupp);
      out.boolean(false);
      put_wcc(out, {});
      break;
    default:
      return {AcceptStat::ProcUnavail};
  }
  // A procedure returns non-zero only when its arguments failed to decode, which becomes
  // GarbageArgs; any reply that carries a status, error or not, is a Success at the RPC level.
  return {done == kOk ? AcceptStat::Success : AcceptStat::GarbageArgs};
}

// Each procedure below decodes its arguments first and answers
// GarbageArgs (a non-zero return, nothing written) when they do not decode.

uint32_t Nfs3Service::getattr(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  Attr a;
  // The node may have gone between resolve and here; that answers Stale.
  if (id && fs_.getattr(id, a) != FsError::Ok) st = kStale;
  out.u32(st);
  if (st == kOk) put_fattr(out, a);
  return 0;
}

uint32_t Nfs3Service::setattr(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  SetAttr set = read_sattr(in);
  std::optional<timespec> guard;
  // The guard is present only when its boolean is set; MemFs compares it with the node's ctime and
  // answers NotSync on a mismatch.
  if (in.boolean()) guard = read_time(in);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  Wcc wcc;
  // On a bad handle wcc stays empty, so both of its parts go out absent.
  if (id) st = status_of(fs_.setattr(id, set, guard, wcc));
  out.u32(st);
  put_wcc(out, wcc);
  return 0;
}

uint32_t Nfs3Service::lookup(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  std::string_view name = in.opaque(kMaxNameArg);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t dir = resolve(fh, st);
  Attr a;
  if (dir) st = status_of(fs_.lookup(dir, name, a));
  out.u32(st);
  if (st == kOk) {
    put_handle(out, a);
    put_post_op_attr(out, a);
  }
  // The directory's attributes follow on success and failure alike, absent when the handle did not
  // resolve.
  put_post_op(out, dir);
  return 0;
}

uint32_t Nfs3Service::access(const Call& call, XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  uint32_t want = in.u32();
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  Attr a;
  if (id && fs_.getattr(id, a) != FsError::Ok) st = kStale;
  out.u32(st);
  if (st != kOk) {
    out.boolean(false);
    return 0;
  }
  put_post_op_attr(out, a);
  bool dir = a.type == NodeType::Directory;
  uint32_t bits;  // rwx of the caller
  // Root may always read and write, and may execute a directory or a file with any execute bit
  // set.
  if (call.uid == 0) {
    bits = 06 | ((dir || (a.mode & 0111)) ? 1 : 0);
  } else if (call.uid == a.uid) {
    bits = (a.mode >> 6) & 7;
  } else if (call.gid == a.gid || std::find(call.gids.begin(), call.gids.end(), a.gid) != call.gids.end()) {
    bits = (a.mode >> 3) & 7;
  } else {
    bits = a.mode & 7;
  }
  uint32_t allowed = 0;
  if (bits & 4) allowed |= kAccessRead;
  // Write permission grants modify and extend, and delete only on a directory; execute means
  // lookup on a directory.
  if (bits & 2) allowed |= kAccessModify | kAccessExtend | (dir ? uint32_t(kAccessDelete) : 0u);
  if (bits & 1) allowed |= dir ? kAccessLookup : kAccessExecute;
  out.u32(want & allowed);
  return 0;
}

uint32_t Nfs3Service::read(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  uint64_t offset = in.u64();
  uint32_t count = std::min(in.u32(), kMaxIo);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  Attr a;
  if (id && fs_.getattr(id, a) != FsError::Ok) st = kStale;
  const size_t start = out.size();
  if (st == kOk) {
    // The bytes go straight into the reply; count, eof and the data's
    // length are filled in after.
    out.u32(kOk);
    put_post_op_attr(out, a);
    const size_t at = out.size();
    // Reserves the count and eof words (8 bytes) and the data's length word (4); fs_.read appends
    // the bytes after them.
    out.u64(0);
    out.u32(0);
    bool eof = false;
    FsError e = fs_.read(id, offset, count, out.buffer(), eof);
    if (e == FsError::Ok) {
      // The bytes appended past the 12 reserved: a 5-byte read writes count 5, eof, length 5, the
      // data and 3 pad bytes.
      uint32_t n = uint32_t(out.size() - at - 12);
      out.u32_at(at, n);
      out.u32_at(at + 4, eof ? 1 : 0);
      out.u32_at(at + 8, n);
      out.buffer().append(XdrReader::pad(n), '\0');
      return 0;
    }
    // A failed read drops everything written for it, reserved words included, before the error
    // reply.
    out.buffer().resize(start);
    st = status_of(e);
  }
  out.u32(st);
  put_post_op(out, id);
  return 0;
}

uint32_t Nfs3Service::write(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  uint64_t offset = in.u64();
  uint32_t count = in.u32();
  in.u32();  // stable: every write is stored at once
  std::string_view data = in.opaque(kMaxRecord);
  // A count above the data sent is malformed; a smaller one uses only the first count bytes.
  if (!in.ok() || count > data.size()) return 1;
  data = data.substr(0, count);
  uint32_t st;
  uint64_t id = resolve(fh, st);
  Wcc wcc;
  if (id) st = status_of(fs_.write(id, offset, data, wcc));
  out.u32(st);
  put_wcc(out, wcc);
  if (st == kOk) {
    out.u32(count);
    // Reported as committed to stable storage, with this instance's write verifier.
    out.u32(kFileSync);
    out.fixed(u64_bytes(write_verifier_));
  }
  return 0;
}

uint32_t Nfs3Service::create(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  std::string_view name = in.opaque(kMaxNameArg);
  uint32_t mode = in.u32();
  SetAttr set;
  uint64_t verifier = 0;
  CreateHow how = CreateHow::Unchecked;
  // Modes 0 and 1 carry attributes to set; mode 2 carries an 8-byte verifier instead, which MemFs
  // uses to recognise a retransmitted exclusive create; any other mode fails the decode.
  if (mode == 0 || mode == 1) {
    set = read_sattr(in);
    how = mode == 0 ? CreateHow::Unchecked : CreateHow::Guarded;
  } else if (mode == 2) {
    verifier = get_u64(in.fixed(8));
    how = CreateHow::Exclusive;
  } else {
    in.fail();
  }
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t dir = resolve(fh, st);
  Attr a;
  Wcc wcc;
  if (dir) st = status_of(fs_.create(dir, name, how, set, verifier, a, wcc));
  out.u32(st);
  if (st == kOk) {
    // Only the handle's presence boolean is written here; put_post_op_attr writes the attributes'
    // own.
    out.boolean(true);
    put_handle(out, a);
    put_post_op_attr(out, a);
  }
  put_wcc(out, wcc);
  return 0;
}

uint32_t Nfs3Service::mkdir(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  std::string_view name = in.opaque(kMaxNameArg);
  SetAttr set = read_sattr(in);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t dir = resolve(fh, st);
  Attr a;
  Wcc wcc;
  if (dir) st = status_of(fs_.mkdir(dir, name, set, a, wcc));
  out.u32(st);
  if (st == kOk) {
    out.boolean(true);
    put_handle(out, a);
    put_post_op_attr(out, a);
  }
  put_wcc(out, wcc);
  return 0;
}

uint32_t Nfs3Service::remove(XdrReader& in, XdrWriter& out, bool is_dir) {
  std::string_view fh = in.opaque(64);
  std::string_view name = in.opaque(kMaxNameArg);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t dir = resolve(fh, st);
  Wcc wcc;
  if (dir) st = status_of(is_dir ? fs_.rmdir(dir, name, wcc) : fs_.remove(dir, name, wcc));
  out.u32(st);
  put_wcc(out, wcc);
  return 0;
}

uint32_t Nfs3Service::rename(XdrReader& in, XdrWriter& out) {
  std::string_view from_fh = in.opaque(64);
  std::string_view from_name = in.opaque(kMaxNameArg);
  std::string_view to_fh = in.opaque(64);
  std::string_view to_name = in.opaque(kMaxNameArg);
  if (!in.ok()) return 1;
  uint32_t st, to_st;
  uint64_t from = resolve(from_fh, st);
  // Both handles are resolved; the reported status is the first failure, the source's before the
  // target's.
  uint64_t to = resolve(to_fh, to_st);
  if (st == kOk) st = to_st;
  Wcc from_wcc, to_wcc;
  // MemFs is called only when both resolved; otherwise both wcc parts go out empty.
  if (from && to) st = status_of(fs_.rename(from, from_name, to, to_name, from_wcc, to_wcc));
  out.u32(st);
  put_wcc(out, from_wcc);
  put_wcc(out, to_wcc);
  return 0;
}

bool Nfs3Service::listing(uint64_t dir, uint64_t changes, uint64_t cookie, uint64_t& verifier,
                          std::shared_ptr<const Names>& names) {
  // cache_mu_ guards the listings, snapshots, LRU list and byte count that every READDIR shares.
  std::lock_guard lock(cache_mu_);
  // A non-zero cookie continues a listing: its verifier must still be cached and belong to the
  // same directory, or the call answers BadCookie; the names come from that listing's snapshot,
  // not a fresh read.
  if (cookie != 0) {
    auto it = listings_.find(verifier);
    if (it == listings_.end() || it->second.key.first != dir) return false;
    // Moves the listing to the front of the LRU, so it is forgotten last.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    names = snapshots_.at(it->second.key).names;
    return true;
  }
  // A first page reuses the snapshot for this directory and change count when one exists, so
  // clients starting from the same state share one copy of the names.
  SnapshotKey key{dir, changes};
  auto snap = snapshots_.find(key);
  if (snap == snapshots_.end()) {
    std::vector<std::string> sorted;
    (void)fs_.list(dir, sorted, key.second);  // the count the names were read at
    snap = snapshots_.find(key);
    if (snap == snapshots_.end()) {
      // Three bytes for the "." and ".." names, plus each name's length.
      size_t bytes = 3;
      for (const auto& n : sorted) bytes += n.size();
      auto fresh = std::make_shared<Names>();
      fresh->reserve(sorted.size() + 2, bytes);
      fresh->push_back(".");
      fresh->push_back("..");
      for (const auto& n : sorted) fresh->push_back(n);
      snapshot_bytes_ += fresh->memory();
      snap = snapshots_.emplace(key, Snapshot{std::move(fresh)}).first;
    }
  }
  // Each verifier holds one reference to its snapshot; forget_oldest_listing drops the snapshot
  // along with its last reference.
  ++snap->second.verifiers;
  names = snap->second.names;
  verifier = next_verifier_++;
  lru_.push_front(verifier);
  listings_[verifier] = Listing{key, lru_.begin()};
  // Bounded by count and by bytes; the listing just made stays.
  while (lru_.size() > kListingCache || (snapshot_bytes_ > options_.listing_bytes && lru_.size() > 1))
    forget_oldest_listing();
  return true;
}

void Nfs3Service::forget_oldest_listing() {
  auto it = listings_.find(lru_.back());
  auto snap = snapshots_.find(it->second.key);
  // The snapshot's memory is released only when no remaining listing refers to it.
  if (--snap->second.verifiers == 0) {
    snapshot_bytes_ -= snap->second.names->memory();
    snapshots_.erase(snap);
  }
  listings_.erase(it);
  lru_.pop_back();
}

uint32_t Nfs3Service::readdir(XdrReader& in, XdrWriter& out, bool plus) {
  std::string_view fh = in.opaque(64);
  uint64_t cookie = in.u64();
  // The verifier is only checked for a non-zero cookie; on a first page listing overwrites it.
  uint64_t verifier = get_u64(in.fixed(8));
  // No reply is larger than the transfer size FSINFO advertises, whatever
  // the client asks: the replies a connection may have queued stay bounded.
  uint32_t dircount = std::min(in.u32(), kMaxIo);
  uint32_t maxcount = plus ? std::min(in.u32(), kMaxIo) : dircount;
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t dir = resolve(fh, st);
  Attr dir_attr;
  if (dir) st = status_of(fs_.getattr(dir, dir_attr));
  // A handle for a file answers NotDir before any listing is made.
  if (st == kOk && dir_attr.type != NodeType::Directory) st = kNotDir;
  std::shared_ptr<const Names> names;
  if (st == kOk && !listing(dir, dir_attr.changes, cookie, verifier, names)) st = kBadCookie;

  const size_t start = out.size();
  if (st == kOk) {
    // The entries go straight into the reply; it is cut back to the error
    // when not one of them fits.
    out.u32(kOk);
    put_post_op(out, dir);
    out.fixed(u64_bytes(verifier));
    bool eof = true;
    // status, directory attributes, verifier, the list's end mark and eof
    size_t total = 4 + kPostOpAttrSize + 8 + 4 + 4;
    size_t dir_bytes = 0;
    int count = 0;
    // A cookie is an index into the snapshot: 0 starts at ".", and each entry's cookie is its
    // index plus one, where the next page resumes.
    for (uint64_t i = cookie; i < names->size(); ++i) {
      std::string_view name = (*names)[i];
      Attr a;
      if (fs_.lookup(dir, name, a) != FsError::Ok) continue;  // removed since the listing
      // fileid, name and cookie: for "abc" that is 8 + 8 + 8 = 24 bytes; the entry adds its 4-byte
      // presence boolean, and READDIRPLUS another 88 + 36 for attributes and handle, 152 in all.
      size_t info = 8 + xdr_string_size(name.size()) + 8;
      size_t size = 4 + info + (plus ? kPostOpAttrSize + kPostOpFhSize : 0);
      // maxcount bounds the whole reply; dircount bounds the entry info alone but never stops the
      // first entry.
      if (total + size > maxcount || (count > 0 && dir_bytes + info > dircount)) {
        eof = false;
        break;
      }
      total += size;
      dir_bytes += info;
      ++count;
      out.boolean(true);
      // Each name is looked up again, so ids and attributes are current even though the names come
      // from the snapshot.
      out.u64(a.id);
      out.opaque(name);
      out.u64(i + 1);
      if (plus) {
        put_post_op_attr(out, a);
        out.boolean(true);
        put_handle(out, a);
      }
    }
    // Not one entry fits, or not even a reply without entries (a cookie at
    // the end).
    if ((count > 0 || eof) && total <= maxcount) {
      out.boolean(false);
      out.boolean(eof);
      return 0;
    }
    // Nothing fits, so the partial reply is cut back and TOOSMALL answered with the directory's
    // attributes.
    out.buffer().resize(start);
    st = kTooSmall;
  }
  out.u32(st);
  put_post_op(out, dir);
  return 0;
}

uint32_t Nfs3Service::fsstat(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  out.u32(st);
  put_post_op(out, id);
  if (st == kOk) {
    uint64_t bytes, nodes;
    fs_.usage(bytes, nodes);
    constexpr uint64_t kTotalBytes = MemFs::kMaxFileSize, kTotalFiles = uint64_t(1) << 32;
    // Space is reported against a total of kMaxFileSize bytes; once usage passes it, the total
    // grows to the usage and free space is zero.
    uint64_t free_bytes = bytes < kTotalBytes ? kTotalBytes - bytes : 0;
    out.u64(std::max(kTotalBytes, bytes));
    out.u64(free_bytes);
    out.u64(free_bytes);
    out.u64(kTotalFiles);
    out.u64(kTotalFiles - nodes);
    out.u64(kTotalFiles - nodes);
    out.u32(0);  // invarsec
  }
  return 0;
}

uint32_t Nfs3Service::fsinfo(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  out.u32(st);
  put_post_op(out, id);
  if (st == kOk) {
    out.u32(kMaxIo);        // rtmax
    out.u32(kPreferredIo);  // rtpref
    out.u32(1);             // rtmult
    out.u32(kMaxIo);        // wtmax
    out.u32(kPreferredIo);  // wtpref
    out.u32(1);             // wtmult
    out.u32(kPreferredIo);  // dtpref
    out.u64(MemFs::kMaxFileSize);
    // The time resolution is given as 0 seconds and 1 nanosecond.
    out.u32(0);  // time_delta: nanoseconds
    out.u32(1);
    out.u32(0x8 | 0x10);  // FSF3_HOMOGENEOUS | FSF3_CANSETTIME
  }
  return 0;
}

uint32_t Nfs3Service::pathconf(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  out.u32(st);
  put_post_op(out, id);
  if (st == kOk) {
    // A link count of at most 1 is advertised, and LINK answers NotSupp.
    out.u32(1);  // linkmax
    out.u32(MemFs::kMaxName);
    out.boolean(true);   // no_trunc
    out.boolean(true);   // chown_restricted
    out.boolean(false);  // case_insensitive
    out.boolean(true);   // case_preserving
  }
  return 0;
}

uint32_t Nfs3Service::commit(XdrReader& in, XdrWriter& out) {
  std::string_view fh = in.opaque(64);
  in.u64();
  in.u32();
  if (!in.ok()) return 1;
  uint32_t st;
  uint64_t id = resolve(fh, st);
  Wcc wcc;
  Attr a;
  // Writes are already stored, so nothing is flushed and wcc reports the same attributes before
  // and after.
  if (id && fs_.getattr(id, a) == FsError::Ok) wcc.before = wcc.after = a;
  out.u32(st);
  put_wcc(out, wcc);
  // The same verifier WRITE returns, so a client sees no change between its writes and the commit.
  if (st == kOk) out.fixed(u64_bytes(write_verifier_));
  return 0;
}

}  // namespace rz::qorb::mount::nfs
