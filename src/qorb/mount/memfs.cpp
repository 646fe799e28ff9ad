/*
 * Keeps a whole file tree in memory behind the lock mu_, which read-only calls take shared and
 * changing calls take exclusive. Every node is owned by nodes_ under a numeric id; directories map
 * names to child ids and each child points back through parent, so a handle is just an id and an
 * erased id reports Stale. File bytes sit in sparse chunks of up to kChunk, and bytes_ keeps the
 * sum of file sizes. Changing calls fill a Wcc with the attributes before and after.
 * open_truncated builds a path and empties its file so write can size buffers for the expected
 * copy, and drop_file removes such a file along with the directories it leaves empty.
 */
#include "qorb/mount/memfs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace rz::qorb::mount {
// Named rather than anonymous: MemFs::Node, declared in the header, holds
// chunks, and a unity build takes this file for a header.
namespace memfs_chunks {

// File bytes live in chunks of at most this size, so a growing file never
// copies what it already holds and a sparse one holds only what was written.
// A full chunk is one transparent huge page: a large file costs one page
// fault per 2 MiB instead of 512.
constexpr uint64_t kChunk = uint64_t(2) << 20;

// Stateless allocator: all instances compare equal, so chunks can move memory between one another
// freely, and the converting constructor lets containers rebind it.
template <class T>
struct ChunkAllocator {
  using value_type = T;
  ChunkAllocator() = default;
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>&) {}  // NOLINT(implicit)

  T* allocate(size_t n) {
    void* p = nullptr;
    // Only a request for exactly one full chunk gets chunk-aligned memory with the huge-page hint;
    // write caps its reservations at kChunk, so growth that reaches a full chunk lands here.
    if (n * sizeof(T) == kChunk) {
      p = std::aligned_alloc(kChunk, kChunk);
      // The madvise result is ignored: the hint only affects paging, not correctness.
      if (p) ::madvise(p, kChunk, MADV_HUGEPAGE);
    } else {
      p = std::malloc(n * sizeof(T));
    }
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  // free releases memory from both aligned_alloc and malloc, so deallocate needs no size.
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(const ChunkAllocator&, const ChunkAllocator&) { return true; }
};

using Chunk = std::vector<char, ChunkAllocator<char>>;

}  // namespace memfs_chunks
using memfs_chunks::Chunk;
using memfs_chunks::kChunk;

namespace {

// Wall-clock time, because it is stored as file timestamps.
timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Ceiling division: a size of 2 MiB + 1 needs 2 chunks, 2 MiB needs 1, and 0 needs none.
uint64_t chunks_for(uint64_t size) { return (size + kChunk - 1) / kChunk; }

}  // namespace

struct MemFs::Node {
  uint64_t id = 0;
  uint64_t generation = 1;
  NodeType type = NodeType::File;
  uint32_t mode = 0, uid = 0, gid = 0;
  uint64_t parent = 0;
  timespec atime{}, mtime{}, ctime{};
  // The transparent comparator lets string_view names be looked up without building a string.
  std::map<std::string, uint64_t, std::less<>> children;
  // Counts child directories; attr_of derives nlink from it.
  uint32_t subdirs = 0;
  // Bumped on each entry added or removed, so a lister can tell whether a directory changed
  // between two reads.
  uint64_t changes = 0;  // of a directory's entries
  uint64_t size = 0;
  // Chunk i holds the bytes from i * kChunk on, as far as they were
  // written; the rest of the chunk, up to the size, reads as zeros, and so
  // does a chunk never written. Only written chunks are held, so a hole
  // costs nothing however large.
  std::map<uint64_t, Chunk> chunks;
  // Compared on a repeated exclusive create to recognise a retry; it stays empty for other files,
  // which therefore never match.
  std::optional<uint64_t> verifier;  // of an exclusive create
  uint64_t expected_size = 0;        // what a copy in progress will write

  bool is_dir() const { return type == NodeType::Directory; }

  // Shrinking drops the bytes beyond `n`, so growing again reads zeros.
  void resize(uint64_t n) {
    // Example: shrinking to 3 MiB erases chunks 2 and up, then trims chunk 1 to 1 MiB if it holds
    // more. When n is a multiple of kChunk, the erase alone suffices. Growing only moves size;
    // read supplies zeros for the gap.
    if (n < size) {
      chunks.erase(chunks.lower_bound(chunks_for(n)), chunks.end());
      if (n % kChunk != 0) {
        auto last = chunks.find(n / kChunk);
        if (last != chunks.end() && last->second.size() > n % kChunk) last->second.resize(n % kChunk);
      }
    }
    size = n;
  }

  // Null means the chunk was never written, which read treats as all zeros.
  const Chunk* chunk(uint64_t index) const {
    auto it = chunks.find(index);
    return it == chunks.end() ? nullptr : &it->second;
  }
};

// The root is its own parent, so ".." at the root resolves to the root. rename, open_truncated and
// drop_file reach the root as kRoot, so the first id handed out here must equal it.
MemFs::MemFs(uint32_t uid, uint32_t gid) : uid_(uid), gid_(gid) {
  auto root = std::make_unique<Node>();
  root->id = next_id_++;
  root->type = NodeType::Directory;
  root->mode = 0755;
  root->uid = uid;
  root->gid = gid;
  root->parent = root->id;
  root->atime = root->mtime = root->ctime = now();
  nodes_.emplace(root->id, std::move(root));
}

MemFs::~MemFs() = default;

// Null for an unknown id, which callers report as Stale, for example after unlink erased the node.
MemFs::Node* MemFs::find(uint64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// Leaves err untouched on success; callers preset it to Ok and return it when the result is null.
MemFs::Node* MemFs::find_dir(uint64_t id, FsError& err) const {
  Node* n = find(id);
  if (!n) {
    err = FsError::Stale;
  } else if (!n->is_dir()) {
    err = FsError::NotDir;
    n = nullptr;
  }
  return n;
}

MemFs::Node* MemFs::child(const Node& dir, std::string_view name) const {
  auto it = dir.children.find(name);
  return it == dir.children.end() ? nullptr : find(it->second);
}

Attr MemFs::attr_of(const Node& n) const {
  Attr a;
  a.type = n.type;
  a.mode = n.mode;
  a.uid = n.uid;
  a.gid = n.gid;
  // A directory's links are its parent's entry, its own "." and one ".." per subdirectory; with 3
  // subdirectories this gives 5. Files always report 1.
  a.nlink = n.is_dir() ? 2 + n.subdirs : 1;
  a.size = n.is_dir() ? 4096 : n.size;
  a.id = n.id;
  a.generation = n.generation;
  a.atime = n.atime;
  a.mtime = n.mtime;
  a.ctime = n.ctime;
  a.changes = n.changes;
  return a;
}

// Length is checked first, so an overlong name is NameTooLong even if it is also invalid. The
// two-character view includes the NUL, which a plain literal would end at.
FsError MemFs::check_name(std::string_view name) {
  if (name.size() > kMaxName) return FsError::NameTooLong;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != name.npos)
    return FsError::Inval;
  return FsError::Ok;
}

// Content and status change together; atime stays.
void MemFs::touch(Node& n) { n.mtime = n.ctime = now(); }

// Does not check for an existing name: emplace would keep the old entry, so callers look the name
// up with child first. The reference is taken before the unique_ptr moves into nodes_; the node
// stays at the same heap address.
MemFs::Node& MemFs::add_node(Node& dir, std::string name, NodeType type, uint32_t mode) {
  auto n = std::make_unique<Node>();
  n->id = next_id_++;
  n->type = type;
  n->mode = mode;
  n->uid = uid_;
  n->gid = gid_;
  n->parent = dir.id;
  n->atime = n->mtime = n->ctime = now();
  Node& ref = *n;
  dir.children.emplace(std::move(name), ref.id);
  if (type == NodeType::Directory) ++dir.subdirs;
  ++dir.changes;
  touch(dir);
  nodes_.emplace(ref.id, std::move(n));
  return ref;
}

// Takes `name` out of `dir` and drops its node (a file or an empty
// directory): its handles turn stale.
void MemFs::unlink(Node& dir, const std::string& name) {
  auto it = dir.children.find(name);
  Node* n = find(it->second);
  if (n->is_dir()) --dir.subdirs;
  bytes_ -= n->size;
  nodes_.erase(n->id);
  dir.children.erase(it);
  ++dir.changes;
  touch(dir);
}

// Every check comes before any change, so an error leaves the node as it was. Masking with 07777
// keeps the permission, setuid, setgid and sticky bits. Explicit times are applied after the size
// change, so a requested mtime wins over the truncation's. ctime moves even when set asks for
// nothing.
FsError MemFs::apply(Node& n, const SetAttr& set) {
  if (set.size && n.is_dir()) return FsError::IsDir;
  if (set.size && *set.size > kMaxFileSize) return FsError::FileTooBig;
  timespec t = now();
  if (set.mode) n.mode = *set.mode & 07777;
  if (set.uid) n.uid = *set.uid;
  if (set.gid) n.gid = *set.gid;
  if (set.size && *set.size != n.size) {
    // Unsigned arithmetic wraps but still nets out: going from 10 to 4 bytes lowers bytes_ by 6.
    bytes_ = bytes_ - n.size + *set.size;
    n.resize(*set.size);
    n.mtime = t;
  }
  if (set.atime.how != TimeSet::How::Keep)
    n.atime = set.atime.how == TimeSet::How::ServerTime ? t : set.atime.value;
  if (set.mtime.how != TimeSet::How::Keep)
    n.mtime = set.mtime.how == TimeSet::How::ServerTime ? t : set.mtime.value;
  n.ctime = t;
  return FsError::Ok;
}

FsError MemFs::getattr(uint64_t id, Attr& out) const {
  SharedLock lock(mu_);
  Node* n = find(id);
  if (!n) return FsError::Stale;
  out = attr_of(*n);
  return FsError::Ok;
}

FsError MemFs::lookup(uint64_t dir, std::string_view name, Attr& out) const {
  SharedLock lock(mu_);
  FsError err = FsError::Ok;
  Node* d = find_dir(dir, err);
  if (!d) return err;
  if (name.size() > kMaxName) return FsError::NameTooLong;
  // "." and ".." are resolved here, since they are never stored as children. Names are only
  // length-checked, so one containing '/' just reports NoEnt.
  Node* n = name == "." ? d : name == ".." ? find(d->parent) : child(*d, name);
  if (!n) return FsError::NoEnt;
  out = attr_of(*n);
  return FsError::Ok;
}

// Appends to out rather than replacing it. eof is set only on success.
FsError MemFs::read(uint64_t id, uint64_t offset, uint32_t count, std::string& out, bool& eof) const {
  SharedLock lock(mu_);
  Node* n = find(id);
  if (!n) return FsError::Stale;
  if (n->is_dir()) return FsError::IsDir;
  if (offset >= n->size) {
    eof = true;
    return FsError::Ok;
  }
  uint64_t len = std::min<uint64_t>(count, n->size - offset);
  const size_t base = out.size();
  // The zeros from this resize stand for holes and for any part of a chunk past what was written;
  // the loop copies only the stored bytes over them.
  out.resize(base + len);  // holes read as these zeros
  for (uint64_t done = 0; done < len;) {
    uint64_t pos = offset + done;
    const Chunk* c = n->chunk(pos / kChunk);
    uint64_t in = pos % kChunk;
    // Each step stays inside one chunk. Example: offset 2 MiB - 10 with count 20 reads the last 10
    // bytes of chunk 0, then the first 10 bytes of chunk 1.
    uint64_t take = std::min(len - done, kChunk - in);
    if (c && in < c->size())
      memcpy(out.data() + base + done, c->data() + in, std::min<uint64_t>(take, c->size() - in));
    done += take;
  }
  eof = offset + len >= n->size;
  return FsError::Ok;
}

FsError MemFs::list(uint64_t dir, std::vector<std::string>& names) const {
  uint64_t changes = 0;
  return list(dir, names, changes);
}

// Names come out in the map's sorted order, without "." and "..".
FsError MemFs::list(uint64_t dir, std::vector<std::string>& names, uint64_t& changes) const {
  SharedLock lock(mu_);
  FsError err = FsError::Ok;
  Node* d = find_dir(dir, err);
  if (!d) return err;
  names.clear();
  names.reserve(d->children.size());
  for (const auto& [name, id] : d->children) names.push_back(name);
  changes = d->changes;
  return FsError::Ok;
}

FsError MemFs::setattr(uint64_t id, const SetAttr& set, const std::optional<timespec>& ctime_guard,
                       Wcc& wcc) {
  Lock lock(mu_);
  Node* n = find(id);
  if (!n) return FsError::Stale;
  wcc.before = attr_of(*n);
  // The guard must match ctime to the nanosecond; on a mismatch nothing changes and the after
  // attributes equal the before attributes.
  if (ctime_guard && (ctime_guard->tv_sec != n->ctime.tv_sec || ctime_guard->tv_nsec != n->ctime.tv_nsec)) {
    wcc.after = wcc.before;
    return FsError::NotSync;
  }
  // Because apply validates before changing anything, after still reflects the true state when it
  // fails.
  FsError err = apply(*n, set);
  wcc.after = attr_of(*n);
  return err;
}

FsError MemFs::write(uint64_t id, uint64_t offset, std::string_view data, Wcc& wcc) {
  Lock lock(mu_);
  Node* n = find(id);
  if (!n) return FsError::Stale;
  // before is captured first so every return path fills both halves of wcc.
  wcc.before = attr_of(*n);
  if (n->is_dir()) {
    wcc.after = wcc.before;
    return FsError::IsDir;
  }
  // No bytes: nothing to store, so neither the size nor the times move,
  // wherever the offset points.
  if (data.empty()) {
    wcc.after = wcc.before;
    return FsError::Ok;
  }
  // Checking data.size() against kMaxFileSize - offset avoids computing offset + size, which could
  // wrap. Example: an offset of exactly kMaxFileSize with one byte is rejected.
  if (offset > kMaxFileSize || data.size() > kMaxFileSize - offset) {
    wcc.after = wcc.before;
    return FsError::FileTooBig;
  }
  uint64_t end = offset + data.size();
  // Size and bytes_ are updated before copying; a write entirely inside the file leaves both
  // alone.
  if (end > n->size) {
    bytes_ += end - n->size;
    n->resize(end);
  }
  for (uint64_t done = 0; done < data.size();) {
    uint64_t pos = offset + done;
    // operator[] creates an empty chunk on the first write into it.
    Chunk& c = n->chunks[pos / kChunk];
    uint64_t in = pos % kChunk;
    uint64_t take = std::min<uint64_t>(data.size() - done, kChunk - in);
    if (c.size() < in + take) {
      if (c.capacity() < in + take) {
        // Grows by doubling, to the copy's expected size at once, and never
        // past a chunk.
        const uint64_t chunk_start = pos - in;
        // Example: a 64 KiB write into an empty chunk reserves 64 KiB, and the next one needing
        // 128 KiB doubles to 128 KiB. With expected_size 5 MiB and chunk_start 4 MiB, the first
        // write reserves 1 MiB at once. Any request is capped at a full chunk.
        uint64_t want = std::max<uint64_t>(in + take, 2 * c.capacity());
        if (n->expected_size > chunk_start) want = std::max(want, n->expected_size - chunk_start);
        c.reserve(std::min(kChunk, want));
      }
      // The vector's resize zero-fills any gap between the old end and `in`, so unwritten bytes
      // inside a chunk read as zeros.
      c.resize(in + take);
    }
    memcpy(c.data() + in, data.data() + done, take);
    done += take;
  }
  touch(*n);
  wcc.after = attr_of(*n);
  return FsError::Ok;
}

// Guarded refuses any existing name. Exclusive succeeds again only for a file whose stored
// verifier matches, so a repeated create reports Ok. Unchecked reuses an existing file, changing
// only its size.
FsError MemFs::create(uint64_t dir, std::string_view name, CreateHow how, const SetAttr& set,
                      uint64_t verifier, Attr& out, Wcc& dir_wcc) {
  Lock lock(mu_);
  FsError err = FsError::Ok;
  Node* d = find_dir(dir, err);
  if (!d) return err;
  // Setting before and after equal first means every early error reports an unchanged directory.
  dir_wcc.before = dir_wcc.after = attr_of(*d);
  if (FsError bad = check_name(name); bad != FsError::Ok) return bad;
  Node* n = child(*d, name);
  if (n) {
    if (how == CreateHow::Guarded) return FsError::Exist;
    if (how == CreateHow::Exclusive) {
      if (n->is_dir() || n->verifier != verifier) return FsError::Exist;
    } else {
      if (n->is_dir()) return FsError::IsDir;
      // An unchecked create of an existing file applies only the size.
      if (set.size) {
        SetAttr size_only;
        size_only.size = set.size;
        if (FsError e = apply(*n, size_only); e != FsError::Ok) return e;
      }
    }
  } else {
    // The mode is fixed at creation, so it is taken out of what apply receives.
    n = &add_node(*d, std::string(name), NodeType::File, set.mode ? *set.mode & 07777 : 0644);
    if (how == CreateHow::Exclusive) {
      n->verifier = verifier;
    } else {
      SetAttr rest = set;
      rest.mode.reset();
      // If the remaining attributes fail, for example an oversized size, the new file is unlinked
      // again; the directory still shows the two entry changes.
      if (FsError e = apply(*n, rest); e != FsError::Ok) {
        unlink(*d, std::string(name));
        dir_wcc.after = attr_of(*d);
        return e;
      }
    }
  }
  out = attr_of(*n);
  dir_wcc.after = attr_of(*d);
  return FsError::Ok;
}

// The size is dropped because apply rejects it for directories; without a size, apply can only
// return Ok, so its result is ignored.
FsError MemFs::mkdir(uint64_t dir, std::string_view name, const SetAttr& set, Attr& out, Wcc& dir_wcc) {
  Lock lock(mu_);
  FsError err = FsError::Ok;
  Node* d = find_dir(dir, err);
  if (!d) return err;
  dir_wcc.before = dir_wcc.after = attr_of(*d);
  if (FsError bad = check_name(name); bad != FsError::Ok) return bad;
  if (child(*d, name)) return FsError::Exist;
  Node& n = add_node(*d, std::string(name), NodeType::Directory, set.mode ? *set.mode & 07777 : 0755);
  SetAttr rest = set;
  rest.mode.reset();
  rest.size.reset();
  apply(n, rest);
  out = attr_of(n);
  dir_wcc.after = attr_of(*d);
  return FsError::Ok;
}

// Only non-directories are removed here; rmdir handles directories. "." and ".." are not stored,
// so they report NoEnt.
FsError MemFs::remove(uint64_t dir, std::string_view name, Wcc& dir_wcc) {
  Lock lock(mu_);
  FsError err = FsError::Ok;
  Node* d = find_dir(dir, err);
  if (!d) return err;
  dir_wcc.before = dir_wcc.after = attr_of(*d);
  if (name.size() > kMaxName) return FsError::NameTooLong;
  Node* n = child(*d, name);
  if (!n) return FsError::NoEnt;
  if (n->is_dir()) return FsError::IsDir;
  unlink(*d, std::string(name));
  dir_wcc.after = attr_of(*d);
  return FsError::Ok;
}

// Unlike remove, "." and ".." are refused as Inval rather than falling through to NoEnt. Only
// empty directories go.
FsError MemFs::rmdir(uint64_t dir, std::string_view name, Wcc& dir_wcc) {
  Lock lock(mu_);
  FsError err = FsError::Ok;
  Node* d = find_dir(dir, err);
  if (!d) return err;
  dir_wcc.before = dir_wcc.after = attr_of(*d);
  if (name == "." || name == "..") return FsError::Inval;
  if (name.size() > kMaxName) return FsError::NameTooLong;
  Node* n = child(*d, name);
  if (!n) return FsError::NoEnt;
  if (!n->is_dir()) return FsError::NotDir;
  if (!n->children.empty()) return FsError::NotEmpty;
  unlink(*d, std::string(name));
  dir_wcc.after = attr_of(*d);
  return FsError::Ok;
}

FsError MemFs::rename(uint64_t from_dir, std::string_view from_name, uint64_t to_dir,
                      std::string_view to_name, Wcc& from_wcc, Wcc& to_wcc) {
  Lock lock(mu_);
  FsError err = FsError::Ok;
  Node* from = find_dir(from_dir, err);
  if (!from) return err;
  from_wcc.before = from_wcc.after = attr_of(*from);
  Node* to = find_dir(to_dir, err);
  if (!to) return err;
  to_wcc.before = to_wcc.after = attr_of(*to);
  if (FsError bad = check_name(from_name); bad != FsError::Ok) return bad;
  if (FsError bad = check_name(to_name); bad != FsError::Ok) return bad;
  Node* src = child(*from, from_name);
  if (!src) return FsError::NoEnt;
  if (src->is_dir()) {
    // A directory cannot move into its own subtree.
    for (Node* up = to;; up = find(up->parent)) {
      if (up->id == src->id) return FsError::Inval;
      if (up->id == kRoot) break;
    }
  }
  if (Node* dst = child(*to, to_name)) {
    // The same node under the target name means a rename onto itself, which changes nothing.
    if (dst == src) return FsError::Ok;
    if (src->is_dir() && !dst->is_dir()) return FsError::NotDir;
    if (!src->is_dir() && dst->is_dir()) return FsError::IsDir;
    if (dst->is_dir() && !dst->children.empty()) return FsError::NotEmpty;
    // The replaced entry is dropped before the emplace below, since emplace would not overwrite an
    // existing key.
    unlink(*to, std::string(to_name));
  }
  uint64_t id = src->id;
  from->children.erase(from->children.find(from_name));
  to->children.emplace(std::string(to_name), id);
  if (src->is_dir()) {
    --from->subdirs;
    ++to->subdirs;
  }
  // Updating parent keeps ".." lookups and the ancestor walk correct; only the moved node's ctime
  // changes, not its mtime.
  src->parent = to->id;
  src->ctime = now();
  ++from->changes;
  ++to->changes;
  touch(*from);
  touch(*to);
  from_wcc.after = attr_of(*from);
  to_wcc.after = attr_of(*to);
  return FsError::Ok;
}

// Example: "a/b/c.txt" splits into a, b and c.txt, with a and b made as directories if missing.
// Empty parts (leading, trailing or doubled slashes) and "." fail check_name, so the key is
// rejected before the lock is taken.
std::optional<uint64_t> MemFs::open_truncated(std::string_view key, uint64_t expected_size) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = key.find('/', start);
    std::string_view part = key.substr(start, slash == key.npos ? key.npos : slash - start);
    if (check_name(part) != FsError::Ok) return std::nullopt;
    parts.push_back(part);
    if (slash == key.npos) break;
    start = slash + 1;
  }
  Lock lock(mu_);
  Node* dir = find(kRoot);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Node* next = child(*dir, parts[i]);
    if (!next) next = &add_node(*dir, std::string(parts[i]), NodeType::Directory, 0755);
    // A file along the path ends the call with nullopt; directories already created by this call
    // stay.
    if (!next->is_dir()) return std::nullopt;
    dir = next;
  }
  Node* file = child(*dir, parts.back());
  if (!file) file = &add_node(*dir, std::string(parts.back()), NodeType::File, 0644);
  if (file->is_dir()) return std::nullopt;
  // resize(0) drops every chunk, so bytes_ loses the whole old size.
  bytes_ -= file->size;
  file->resize(0);
  // Stored for write, which reserves toward it on the first writes into each chunk.
  file->expected_size = std::min(expected_size, kMaxFileSize);
  touch(*file);
  return file->id;
}

// Removes the file, then each directory it leaves empty, stopping at the root or at the first
// directory that still has entries. Example: if b holds only c.txt and a holds only b, dropping
// a/b/c.txt removes all three.
void MemFs::drop_file(uint64_t id) {
  Lock lock(mu_);
  Node* n = find(id);
  if (!n || n->is_dir()) return;
  for (;;) {
    Node* dir = find(n->parent);
    // A node does not store its own name, so it is found by scanning its parent's entries for its
    // id.
    auto it = std::find_if(dir->children.begin(), dir->children.end(),
                           [id = n->id](const auto& entry) { return entry.second == id; });
    if (it == dir->children.end()) return;
    unlink(*dir, std::string(it->first));
    if (dir->id == kRoot || !dir->children.empty()) return;
    n = dir;
  }
}

// Sets all three times to t; an unknown id is ignored.
void MemFs::set_times(uint64_t id, timespec t) {
  Lock lock(mu_);
  if (Node* n = find(id)) n->atime = n->mtime = n->ctime = t;
}

// bytes is the sum of logical file sizes, so holes count in full. nodes includes the root and all
// directories.
void MemFs::usage(uint64_t& bytes, uint64_t& nodes) const {
  SharedLock lock(mu_);
  bytes = bytes_;
  nodes = nodes_.size();
}

}  // namespace rz::qorb::mount
