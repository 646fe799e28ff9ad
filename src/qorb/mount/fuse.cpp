#define FUSE_USE_VERSION 314
#include "qorb/mount/fuse.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/thread.h"
#include "qorb/mount/daemon_start.h"
#include "qorb/mount/paths.h"
#include "qorb/mount/spooler.h"
#include "qorb/printer.h"
#include "qorb_storage.pb.h"
#include "rpc/http.h"

namespace rz::qorb::mount {
namespace {

namespace pb = tavri::qorb::storage::v1;

// What FUSE reads as "no inode number given" in a listing.
constexpr uint64_t kUnknownInode = 0xffffffff;

// Buffers for reads' bytes, shared by all reads and kept between them,
// backed by huge pages where the system allows: the kernel maps the buffer
// for every reply, page by page, and a fresh one would be faulted in page
// by page as well. Mapped rather than allocated, and one unused for a few
// seconds goes back to the system, so that memory returns to its idle
// figure after a burst. As many are kept as reads ran at once.
class ReadBuffers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kUnused = core::kIdleLinger;

  static ReadBuffers& get() {
    static ReadBuffers* const buffers = new ReadBuffers;  // outlives every thread
    return *buffers;
  }

  // A buffer of at least `size` bytes, given back when the last copy goes;
  // null when none can be had. The one given back last that is long
  // enough, as its pages are the likeliest to be in the caches.
  std::shared_ptr<char> take(size_t size) {
    std::optional<Kept> found;
    {
      std::lock_guard lock(mu_);
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->capacity >= size) {
          found = *it;
          kept_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!found) {
      const size_t capacity = (size + kHugePage - 1) / kHugePage * kHugePage;
      char* data = map(capacity);
      if (data == nullptr) return nullptr;
      found = Kept{data, capacity, {}};
    }
    return std::shared_ptr<char>(found->data,
                                 [this, capacity = found->capacity](char* data) { give(data, capacity); });
  }

  // Unmaps the buffers unused for kUnused; returns when the next of those
  // kept falls due, none when none is kept (the hook then runs once the
  // next one is).
  std::optional<Clock::time_point> trim(Clock::time_point now) {
    std::vector<Kept> gone;
    std::optional<Clock::time_point> due;
    {
      std::lock_guard lock(mu_);
      std::erase_if(kept_, [&](const Kept& k) {
        if (now - k.used < kUnused) return false;
        gone.push_back(k);
        return true;
      });
      for (const Kept& k : kept_) {
        if (!due || k.used + kUnused < *due) due = k.used + kUnused;
      }
      unwatched_ = !due;
    }
    for (const Kept& k : gone) ::munmap(k.data, k.capacity);
    return due;
  }

  // Runs `hook` when a buffer is kept after a trim found none, so that
  // whoever trims can wait without a period while none is, and is not woken
  // at every read while one is; `owner` tells whose it is, to be cleared by
  // it alone.
  void on_first_kept(const void* owner, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    if (hook || owner == hook_owner_) {
      hook_owner_ = hook ? owner : nullptr;
      hook_ = std::move(hook);
    }
  }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  struct Kept {
    char* data;
    size_t capacity;
    Clock::time_point used;
  };

  ReadBuffers() = default;

  // `capacity` bytes (a whole number of huge pages) starting on a huge
  // page; null when they cannot be had.
  static char* map(size_t capacity) {
    // Mapped a huge page longer, then trimmed to start on a huge page.
    void* p =
        ::mmap(nullptr, capacity + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
    if (start > at) ::munmap(p, start - at);
    if (start + capacity < at + capacity + kHugePage) {
      ::munmap(reinterpret_cast<void*>(start + capacity), at + kHugePage - start);
    }
    ::madvise(reinterpret_cast<void*>(start), capacity, MADV_HUGEPAGE);
    return reinterpret_cast<char*>(start);
  }

  void give(char* data, size_t capacity) {
    // The hook runs under the lock, so that it never outlives its owner's
    // clearing it.
    std::lock_guard lock(mu_);
    kept_.push_back({data, capacity, Clock::now()});
    if (unwatched_ && hook_) {
      unwatched_ = false;
      hook_();
    }
  }

  std::mutex mu_;
  std::vector<Kept> kept_;  // the last given back at the back
  bool unwatched_ = true;   // the last trim found none kept
  const void* hook_owner_ = nullptr;
  std::function<void()> hook_;
};

}  // namespace

bool is_entry_name(std::string_view key) {
  return !key.empty() && key != "." && key != ".." && key.size() <= 255 &&
         key.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// One directory listing, taken when it is read from its start and kept
// until the directory is released, so the offsets stay meaningful.
struct BucketFs::Listing {
  std::mutex mu;
  bool taken = false;
  std::vector<std::string> names;
};

namespace {

// Whether the service said that the object does not exist.
bool is_not_found(const Error& e) {
  constexpr int kGrpcNotFound = 5;
  if (e.grpc_code() == kGrpcNotFound) return true;
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->text().rfind("HTTP 404:", 0) == 0) return true;
  }
  return false;
}

// The opaque part of an ETag, as HTTP's weak comparison sees it: without
// the W/ prefix and the quotes. The service's object info and its
// downloads do not always spell one tag alike (abc, "abc", W/"abc").
std::string_view etag_opaque(std::string_view tag) {
  while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
  if (tag.size() >= 2 && tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return tag;
}

// Whether a read's reply is of the object's version with `size` bytes and
// `etag` (empty: unknown): the total of its Content-Range and its ETag,
// where both sides give one.
bool same_version(const ObjectReply& reply, uint64_t size, const std::string& etag) {
  const std::string_view opened = etag_opaque(etag);
  const std::string_view got = etag_opaque(reply.etag);
  if (!opened.empty() && !got.empty() && opened != got) return false;
  const auto slash = reply.content_range.rfind('/');
  if (slash == std::string::npos) return true;
  const std::string total = reply.content_range.substr(slash + 1);
  if (total.empty() || total == "*") return true;
  uint64_t n = 0;
  for (const char c : total) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return true;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n == size;
}

struct timespec now_realtime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

BucketFs::BucketFs(Access& access, std::string bucket)
    : access_(access),
      bucket_(std::move(bucket)),
      uid_(::getuid()),
      gid_(::getgid()),
      started_(now_realtime()) {}

BucketFs::~BucketFs() = default;

struct stat BucketFs::root_attr() const {
  struct stat st {};
  st.st_ino = kRootInode;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  st.st_uid = uid_;
  st.st_gid = gid_;
  st.st_atim = st.st_mtim = st.st_ctim = started_;
  return st;
}

uint64_t BucketFs::key_inode(std::string_view key) {
  // FNV-1a, then the splitmix64 finaliser to spread it over all 64 bits.
  uint64_t h = 14695981039346656037ull;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  if (h <= kRootInode || h == kUnknownInode) h += kUnknownInode + 1;
  return h;
}

uint64_t BucketFs::inode_for(const std::string& key) const {
  if (auto known = by_key_.find(key); known != by_key_.end()) return known->second;
  // Another live object on the same number (a hash collision): the next
  // free one, so two objects never share a number.
  uint64_t ino = key_inode(key);
  while (ino <= kRootInode || ino == kUnknownInode || inodes_.count(ino) != 0) ++ino;
  return ino;
}

struct stat BucketFs::file_attr(uint64_t ino, const Inode& node) const {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_uid = uid_;
  st.st_gid = gid_;
  st.st_size = static_cast<off_t>(node.size);
  st.st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
  st.st_atim = st.st_mtim = st.st_ctim = timespec{static_cast<time_t>(node.mtime), 0};
  return st;
}

void BucketFs::lookup(uint64_t parent, const std::string& name, Reply& r) {
  if (parent != kRootInode) return r.error(ENOENT);
  rpc::UnaryCallContext ctx(rpc::UnaryCallContext::Clock::now() + call_limit_);
  r.on_interrupt([&ctx] { ctx.cancel(); });
  pb::GetObjectInfoRequest req;
  req.set_bucket(bucket_);
  req.set_key(name);
  auto client = access_.client();
  auto info = client->storage().GetObjectInfo(ctx, req);
  if (!info) {
    // Only the service's word makes a name absent: a backup or sync tool
    // takes ENOENT for a deleted file.
    if (is_not_found(info.error())) return r.error(ENOENT);
    return r.error(ctx.cancelled() ? EINTR : EIO);
  }
  struct stat st {};
  uint64_t ino = 0;
  {
    std::lock_guard lock(mu_);
    ino = inode_for(name);
    // Each answered lookup is one more reference the kernel gives back in
    // forget; the attributes are this lookup's.
    auto [it, added] = inodes_.try_emplace(ino, Inode{.key = name});
    if (added) by_key_.emplace(name, ino);
    Inode& node = it->second;
    node.size = info->size() > 0 ? static_cast<uint64_t>(info->size()) : 0;
    node.mtime = info->last_modified();
    node.etag = info->etag();
    ++node.lookups;
    st = file_attr(ino, node);
  }
  r.entry(ino, st);
}

void BucketFs::forget(uint64_t ino, uint64_t nlookup) {
  std::lock_guard lock(mu_);
  auto found = inodes_.find(ino);
  if (found == inodes_.end()) return;
  if (found->second.lookups <= nlookup) {
    by_key_.erase(found->second.key);
    inodes_.erase(found);
  } else {
    found->second.lookups -= nlookup;
  }
}

void BucketFs::getattr(uint64_t ino, Reply& r) {
  if (ino == kRootInode) return r.attr(root_attr());
  struct stat st {};
  {
    std::lock_guard lock(mu_);
    auto found = inodes_.find(ino);
    if (found == inodes_.end()) return r.error(ENOENT);
    st = file_attr(ino, found->second);
  }
  r.attr(st);
}

void BucketFs::opendir(uint64_t ino, Reply& r) {
  if (ino != kRootInode) return r.error(ENOTDIR);
  uint64_t handle = 0;
  {
    std::lock_guard lock(mu_);
    handle = next_handle_++;
    listings_.emplace(handle, std::make_shared<Listing>());
  }
  r.opened(handle, false);
}

void BucketFs::readdir(uint64_t handle, size_t size, off_t off, Reply& r) {
  std::shared_ptr<Listing> listing;
  {
    std::lock_guard lock(mu_);
    auto found = listings_.find(handle);
    if (found == listings_.end()) return r.error(EBADF);
    listing = found->second;
  }
  std::lock_guard lock(listing->mu);
  if (off == 0 || !listing->taken) {
    rpc::UnaryCallContext ctx(rpc::UnaryCallContext::Clock::now() + call_limit_);
    r.on_interrupt([&ctx] { ctx.cancel(); });
    pb::ListObjectsRequest req;
    req.set_bucket(bucket_);
    auto client = access_.client();
    auto reply = client->storage().ListObjects(ctx, req);
    // The caller gave up (a signal): its request is abandoned, not failed.
    if (!reply && ctx.cancelled()) return r.error(EINTR);
    if (!reply) {
      Printer::daemon_line("Readdir error: " + reply.error().text() + "\n");
      return r.error(EIO);
    }
    listing->names.clear();
    for (const auto& obj : reply->objects()) {
      if (is_entry_name(obj.key())) listing->names.push_back(obj.key());
    }
    listing->taken = true;
  }
  std::vector<DirEntry> entries;
  const size_t total = listing->names.size() + 2;
  std::unique_lock numbers(mu_);
  for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < total; ++i) {
    const off_t next = static_cast<off_t>(i + 1);
    if (i == 0) {
      entries.push_back({".", S_IFDIR, next, kRootInode});
    } else if (i == 1) {
      entries.push_back({"..", S_IFDIR, next, kRootInode});
    } else {
      entries.push_back({listing->names[i - 2], S_IFREG, next, inode_for(listing->names[i - 2])});
    }
  }
  numbers.unlock();
  r.entries(entries, size);
}

void BucketFs::releasedir(uint64_t handle, Reply& r) {
  {
    std::lock_guard lock(mu_);
    listings_.erase(handle);
  }
  r.error(0);
}

void BucketFs::open(uint64_t ino, Reply& r) {
  uint64_t handle = 0;
  {
    std::lock_guard lock(mu_);
    auto found = inodes_.find(ino);
    if (found == inodes_.end()) return r.error(ino == kRootInode ? EISDIR : ENOENT);
    handle = next_handle_++;
    open_files_.emplace(handle, OpenFile{found->second.key, found->second.size, found->second.etag});
  }
  // Reads look at the settings at most once a second; a file opened after
  // they changed reads with the new ones from its first byte.
  (void)access_.object_access();
  r.opened(handle, true);
}

// One read from its start to its answer: what it reads, into what, and
// how it is cancelled.
struct BucketFs::ReadOp {
  std::shared_ptr<Reply> r;
  OpenFile file;
  uint64_t offset = 0;
  size_t size = 0;
  std::shared_ptr<char> buf;  // held until the reply has taken the bytes
  rpc::UnaryCallContext ctx;
  ObjectAccess access;
  bool again = false;  // sent once more with newer settings
};

void BucketFs::read(uint64_t ino, size_t size, off_t off, std::shared_ptr<Reply> r, uint64_t handle) {
  auto op = std::make_shared<ReadOp>();
  {
    std::lock_guard lock(mu_);
    if (auto opened = open_files_.find(handle); handle != 0 && opened != open_files_.end()) {
      op->file = opened->second;
    } else {
      auto found = inodes_.find(ino);
      if (found == inodes_.end()) return r->error(EBADF);
      op->file = OpenFile{found->second.key, found->second.size, found->second.etag};
    }
  }
  if (size == 0 || off < 0) return r->data({});
  op->offset = static_cast<uint64_t>(off);
  op->size = size;
  op->buf = ReadBuffers::get().take(size);
  if (op->buf == nullptr) return r->error(ENOMEM);
  op->r = std::move(r);
  // No deadline (the stall rule bounds a read), but a caller that is
  // interrupted abandons its request at once.
  op->r->on_interrupt([weak = std::weak_ptr<ReadOp>(op)] {
    if (auto o = weak.lock()) o->ctx.cancel();
  });
  op->access = access_.recent_object_access();
  get(std::move(op));
}

void BucketFs::get(std::shared_ptr<ReadOp> op) {
  // Never more than `size` bytes, nor bytes from elsewhere in the object (a
  // server ignoring the range is skipped to the offset; a partial reply for
  // another range fails the read).
  const ByteRange range{op->offset, op->size};
  ReadOp& o = *op;
  get_object_into_async(o.access, bucket_, o.file.key, range, o.buf.get(), &o.ctx,
                        [this, op = std::move(op)](Result<ObjectReply> reply, uint64_t used) mutable {
                          got(std::move(op), reply, used);
                        });
}

void BucketFs::got(std::shared_ptr<ReadOp> op, const Result<ObjectReply>& reply, uint64_t used) {
  Reply& r = *op->r;
  const char* const buf = op->buf.get();
  // Refused with settings up to a second old: once more if the file holds
  // newer ones (a token refreshed meanwhile).
  if (reply && reply->status == 401 && !op->again) {
    const ObjectAccess now = access_.object_access();
    if (now.token != op->access.token || now.org_id != op->access.org_id ||
        now.endpoint != op->access.endpoint) {
      op->access = now;
      op->again = true;
      return get(std::move(op));
    }
  }
  if (!reply) {
    if (op->ctx.cancelled()) return r.error(EINTR);
    // Cut off mid-body: what arrived is still this offset's bytes. Not so
    // when the read ran out of time: a trickle handed out as short reads
    // would never end.
    if (used > 0 && !reply.error().is_timed_out()) return r.data({buf, used});
    return r.error(EIO);
  }
  // Gone or shorter before the end the file had at its lookup: another
  // version, whose bytes must not pass for this one's.
  if (reply->status == 404 || reply->status == 416) {
    return op->offset < op->file.size ? r.error(EIO) : r.data({});
  }
  if (reply->status >= 400) return r.error(EIO);
  if (!same_version(*reply, op->file.size, op->file.etag)) {
    Printer::daemon_line("Read error: " + op->file.key + " changed while open\n");
    return r.error(EIO);
  }
  r.data({buf, used});
}

namespace {

// Hands a read's answer on to a Reply that the caller keeps, and tells the
// caller once it is given.
class Relay final : public Reply {
 public:
  Relay(Reply& to, std::mutex& mu, std::condition_variable& cv, bool& answered)
      : to_(to), mu_(mu), cv_(cv), answered_(answered) {}
  void entry(uint64_t ino, const struct stat& attr) override { to_.entry(ino, attr), done(); }
  void attr(const struct stat& attr) override { to_.attr(attr), done(); }
  void opened(uint64_t handle, bool direct_io) override { to_.opened(handle, direct_io), done(); }
  void data(std::string_view bytes) override { to_.data(bytes), done(); }
  void entries(const std::vector<DirEntry>& entries, size_t size) override {
    to_.entries(entries, size), done();
  }
  void error(int err) override { to_.error(err), done(); }
  void on_interrupt(std::function<void()> cancel) override { to_.on_interrupt(std::move(cancel)); }

 private:
  void done() {
    std::lock_guard lock(mu_);
    answered_ = true;
    cv_.notify_all();
  }
  Reply& to_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool& answered_;
};

}  // namespace

void BucketFs::read(uint64_t ino, size_t size, off_t off, Reply& r, uint64_t handle) {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  read(ino, size, off, std::make_shared<Relay>(r, mu, cv, answered), handle);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answered; });
}

void BucketFs::release(uint64_t handle, Reply& r) {
  {
    std::lock_guard lock(mu_);
    open_files_.erase(handle);
  }
  r.error(0);
}

size_t BucketFs::inodes() const {
  std::lock_guard lock(mu_);
  return inodes_.size();
}

size_t BucketFs::open_dirs() const {
  std::lock_guard lock(mu_);
  return listings_.size();
}

namespace {

// Whether the request of the thread `tid` (its caller) is to be abandoned,
// as an NFS mount with `intr` abandons a call: the caller is gone or
// exiting, or a signal is pending that ends it (SIGKILL, which the kernel
// turns any other fatal signal into, or one not blocked, ignored or caught
// whose default is to terminate), or SIGINT or SIGQUIT, caught or not.
// Any other caught signal, or one that stops or continues the caller, is
// not: the call goes on and the caller gets its answer.
bool caller_interrupted(pid_t tid) {
  // Not in our pid namespace: nothing to look at, and a caller that cannot
  // be watched is let go as before rather than held.
  if (tid <= 0) return true;
  const std::string path = "/proc/" + std::to_string(tid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  char buf[8192];
  size_t len = 0;
  while (len < sizeof buf - 1) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string_view text(buf, len);
  auto field = [&](std::string_view name) -> std::string_view {
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line = text.substr(at, end - at);
      if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return value;
      }
      at = end + 1;
    }
    return {};
  };
  auto mask = [&](std::string_view name) {
    uint64_t v = 0;
    for (const char c : field(name)) {
      const int digit = text::hex_digit(c);
      if (digit < 0) break;
      v = (v << 4) | static_cast<uint64_t>(digit);
    }
    return v;
  };
  const std::string_view state = field("State");
  if (state.empty()) return true;  // an exited task's entry, being taken down
  if (state.front() == 'Z' || state.front() == 'X') return true;
  auto bit = [](int sig) { return uint64_t{1} << (sig - 1); };
  const uint64_t pending = mask("SigPnd") | mask("ShdPnd");
  if ((pending & bit(SIGKILL)) != 0) return true;
  // Ctrl-C and Ctrl-\ end the call whatever the caller does with them, as
  // on an NFS mount with `intr`: a program that catches SIGINT to stop
  // cleanly (dd, rsync, Python's KeyboardInterrupt) must get the chance.
  const uint64_t keyboard = bit(SIGINT) | bit(SIGQUIT);
  if ((pending & keyboard & ~mask("SigBlk") & ~mask("SigIgn")) != 0) return true;
  const uint64_t not_ending = bit(SIGCHLD) | bit(SIGCONT) | bit(SIGSTOP) | bit(SIGTSTP) | bit(SIGTTIN) |
                              bit(SIGTTOU) | bit(SIGURG) | bit(SIGWINCH);
  return (pending & ~mask("SigBlk") & ~mask("SigIgn") & ~mask("SigCgt") & ~not_ending) != 0;
}

// Answers a request on the thread that read it (nothing to wait for).
class FuseReply final : public Reply {
 public:
  explicit FuseReply(fuse_req_t req) : req_(req) {}

  void entry(uint64_t ino, const struct stat& attr) override { reply_entry(req_, ino, attr); }
  void attr(const struct stat& attr) override { fuse_reply_attr(req_, &attr, 0); }
  void opened(uint64_t handle, bool direct_io) override { reply_open(req_, handle, direct_io); }
  void data(std::string_view bytes) override { fuse_reply_buf(req_, bytes.data(), bytes.size()); }
  void entries(const std::vector<DirEntry>& entries, size_t size) override {
    reply_entries(req_, entries, size);
  }
  void error(int err) override { fuse_reply_err(req_, err); }
  void on_interrupt(std::function<void()>) override {}

  static void reply_entry(fuse_req_t req, uint64_t ino, const struct stat& attr) {
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = attr;
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    fuse_reply_entry(req, &e);
  }
  static void reply_open(fuse_req_t req, uint64_t handle, bool direct_io) {
    fuse_file_info fi{};
    fi.fh = handle;
    fi.direct_io = direct_io ? 1 : 0;
    fi.keep_cache = 0;
    fuse_reply_open(req, &fi);
  }
  static void reply_entries(fuse_req_t req, const std::vector<DirEntry>& entries, size_t size) {
    std::string buf(size, '\0');
    size_t used = 0;
    for (const DirEntry& e : entries) {
      struct stat st {};
      st.st_ino = e.ino;
      st.st_mode = e.type;
      const size_t need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st, e.next);
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
  }

 private:
  fuse_req_t req_;
};

// Requests that need the service: listings and lookups in one lane, reads
// in another, so that names never wait behind bytes.
enum class Lane { Names = 0, Reads = 1 };

// At most this many reads go to the storage origin at once (one connection
// each): the bound on the load the mount puts on the service. A read holds
// no thread while it goes (http::get_into_async); callers past the bound
// wait in the queue, holding none either.
constexpr unsigned kReadConnections = 8;
// Listings and lookups go through the storage client, a thread each.
constexpr unsigned kNameConnections = 4;
// A worker with nothing to do for this long ends, so that threads go back
// to their idle figure after a burst.
constexpr auto kIdleWorker = core::kIdleLinger;
// The threads that read the kernel's requests. None of them waits on the
// service, so an interrupt is read at once however many callers wait.
constexpr unsigned kKernelReaders = 4;
// How often a caller that a signal reached is looked at again while its
// request waits or runs: the kernel sends one interrupt per request, and a
// caller that caught one may be killed later.
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);

class Serving;

// One request that needs the service, from its arrival to its answer.
struct Pending : std::enable_shared_from_this<Pending> {
  enum class State { Arming, Queued, Running, Done };

  Serving* serving = nullptr;
  fuse_req_t req = nullptr;
  pid_t caller = 0;
  Lane lane = Lane::Reads;
  std::function<void(Reply&)> op;                     // a name's, run by a worker
  std::function<void(std::shared_ptr<Reply>)> start;  // a read's, which answers when its GET ends
  // Guarded by Serving::mu_.
  State state = State::Arming;
  bool abandoned = false;        // its caller is being ended or interrupted
  std::function<void()> cancel;  // the running operation's, once it gave one
};

// Runs the service's requests off the threads that read the kernel's, a
// queue per lane: names served by workers started on demand up to their
// bound, which end when idle; reads started up to theirs, each answered
// when its GET ends, with no thread held meanwhile. An interrupted request
// is abandoned only for a caller being ended or sent SIGINT or SIGQUIT, and
// one still queued is then answered at once.
class Serving {
 public:
  Serving() : watcher_([this] { watch(); }) {
    ReadBuffers::get().on_first_kept(this, [this] {
      std::lock_guard lock(mu_);
      buffers_kept_ = true;
      watch_cv_.notify_one();
    });
  }

  ~Serving() {
    ReadBuffers::get().on_first_kept(this, nullptr);
    stop();
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [&] { return lanes_[0].workers == 0 && reads_going_ == 0; });
    lock.unlock();
    watcher_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // The file system is gone: nobody waits for the requests any more. What
  // is queued is answered, what runs is cut, what comes is refused.
  void stop() {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Nobody waits for these any more (the file system is gone): what is
    // queued is answered, what runs is cut.
    std::vector<std::shared_ptr<Pending>> queued;
    for (auto& lane : lanes_) {
      for (auto& p : lane.queue) {
        p->state = Pending::State::Done;
        queued.push_back(std::move(p));
      }
      lane.queue.clear();
    }
    for (auto& p : running_) {
      p->abandoned = true;
      if (p->cancel) p->cancel();
    }
    for (auto& lane : lanes_) {
      for (IdleWorker* w : lane.idle) w->cv.notify_one();
    }
    watch_cv_.notify_all();
    lock.unlock();
    for (auto& p : queued) {
      fuse_req_interrupt_func(p->req, nullptr, nullptr);
      fuse_reply_err(p->req, EINTR);
    }
  }

  // Queues `op` for a worker of `lane`; it answers `req` through its Reply.
  void submit(fuse_req_t req, Lane lane, std::function<void(Reply&)> op) {
    auto p = std::make_shared<Pending>();
    p->op = std::move(op);
    std::unique_lock lock(mu_, std::defer_lock);
    if (!arm(p, req, lane, lock)) return;
    LaneState& l = lanes_[static_cast<int>(lane)];
    p->state = Pending::State::Queued;
    l.queue.push_back(std::move(p));
    if (!l.idle.empty()) {
      // The worker idle for the shortest time, so that the others end
      // after a burst.
      IdleWorker* w = l.idle.back();
      l.idle.pop_back();
      w->woken = true;
      w->cv.notify_one();
      return;
    }
    staff(lock, lane);
  }

  // Queues the read `start`, which answers `req` through the Reply it is
  // given once its GET has ended.
  void submit_read(fuse_req_t req, std::function<void(std::shared_ptr<Reply>)> start) {
    auto p = std::make_shared<Pending>();
    p->start = std::move(start);
    std::unique_lock lock(mu_, std::defer_lock);
    if (!arm(p, req, Lane::Reads, lock)) return;
    p->state = Pending::State::Queued;
    lanes_[static_cast<int>(Lane::Reads)].queue.push_back(std::move(p));
    start_reads(lock);
  }

  // Answers through the request's Pending: from a worker, or (abandoned
  // while queued) from whoever let it go.
  class WorkerReply final : public Reply {
   public:
    WorkerReply(Serving& s, std::shared_ptr<Pending> p) : s_(s), p_(std::move(p)) {}
    ~WorkerReply() override {
      if (finish()) fuse_reply_err(p_->req, EIO);  // an operation that never answered
      if (p_->start) s_.read_ended(p_);
    }
    void entry(uint64_t ino, const struct stat& attr) override {
      if (finish()) FuseReply::reply_entry(p_->req, ino, attr);
    }
    void attr(const struct stat& attr) override {
      if (finish()) fuse_reply_attr(p_->req, &attr, 0);
    }
    void opened(uint64_t handle, bool direct_io) override {
      if (finish()) FuseReply::reply_open(p_->req, handle, direct_io);
    }
    void data(std::string_view bytes) override {
      if (finish()) fuse_reply_buf(p_->req, bytes.data(), bytes.size());
    }
    void entries(const std::vector<DirEntry>& entries, size_t size) override {
      if (finish()) FuseReply::reply_entries(p_->req, entries, size);
    }
    void error(int err) override {
      if (finish()) fuse_reply_err(p_->req, err);
    }
    void on_interrupt(std::function<void()> cancel) override {
      std::unique_lock lock(s_.mu_);
      if (p_->abandoned) {
        lock.unlock();
        cancel();
        return;
      }
      p_->cancel = std::move(cancel);
    }

   private:
    // True for the one answer; the hook runs no more once it returns.
    bool finish() {
      {
        std::lock_guard lock(s_.mu_);
        if (p_->state == Pending::State::Done) return false;
        p_->state = Pending::State::Done;
        p_->cancel = nullptr;
      }
      fuse_req_interrupt_func(p_->req, nullptr, nullptr);
      return true;
    }

    Serving& s_;
    std::shared_ptr<Pending> p_;
  };

 private:
  // A worker waiting for a request.
  struct IdleWorker {
    std::condition_variable cv;
    bool woken = false;
  };
  struct LaneState {
    unsigned max = 1;
    std::deque<std::shared_ptr<Pending>> queue;
    unsigned workers = 0;
    std::vector<IdleWorker*> idle;  // the last to go idle at the back
  };

  // Takes `p` in for `req`, and `lock` (of mu_, not yet held); false, with
  // `lock` let go, when it was answered at once: its caller is being
  // interrupted, or the file system is gone.
  bool arm(const std::shared_ptr<Pending>& p, fuse_req_t req, Lane lane, std::unique_lock<std::mutex>& lock) {
    p->serving = this;
    p->req = req;
    p->caller = fuse_req_ctx(req)->pid;
    p->lane = lane;
    // Runs the hook at once when the interrupt came first; it takes mu_.
    fuse_req_interrupt_func(req, &Serving::interrupted, p.get());
    lock.lock();
    if (!p->abandoned && !stopping_) return true;
    p->state = Pending::State::Done;
    lock.unlock();
    fuse_req_interrupt_func(req, nullptr, nullptr);
    fuse_reply_err(req, EINTR);
    return false;
  }

  // Starts queued reads while the bound allows (mu_ held, `lock`). A read
  // answered at once ends inside start(): on that thread the outer call
  // goes on starting, so the queue is never walked by recursion.
  void start_reads(std::unique_lock<std::mutex>& lock) {
    static thread_local bool starting = false;
    if (starting) return;
    starting = true;
    LaneState& l = lanes_[static_cast<int>(Lane::Reads)];
    while (!stopping_ && reads_going_ < l.max && !l.queue.empty()) {
      auto p = std::move(l.queue.front());
      l.queue.pop_front();
      p->state = Pending::State::Running;
      running_.insert(p);
      ++reads_going_;
      lock.unlock();
      p->start(std::make_shared<WorkerReply>(*this, p));
      lock.lock();
    }
    starting = false;
  }

  // A read's Reply is gone (answered): its place goes to the next.
  void read_ended(const std::shared_ptr<Pending>& p) {
    std::unique_lock lock(mu_);
    running_.erase(p);
    --reads_going_;
    start_reads(lock);
    if (reads_going_ == 0) ended_cv_.notify_all();
  }

  // Starts a worker for the queue's first request when the bound allows;
  // mu_ held (`lock`).
  void staff(std::unique_lock<std::mutex>& lock, Lane lane) {
    LaneState& l = lanes_[static_cast<int>(lane)];
    if (l.workers >= l.max) return;  // one that finishes takes it
    try {
      std::thread([this, lane] { work(lane); }).detach();
      ++l.workers;
    } catch (const std::system_error&) {
      // No thread now: a running worker or read takes the request; with
      // none, it fails rather than wait for ever.
      if (l.workers == 0) {
        auto stuck = std::move(l.queue.back());
        l.queue.pop_back();
        stuck->state = Pending::State::Done;
        lock.unlock();
        fuse_req_interrupt_func(stuck->req, nullptr, nullptr);
        fuse_reply_err(stuck->req, EAGAIN);
        lock.lock();
      }
    }
  }

  // libfuse's hook: the kernel's interrupt of the request, read by one of
  // the threads that read requests (libfuse holds the request for it).
  static void interrupted(fuse_req_t, void* data) {
    Pending& p = *static_cast<Pending*>(data);
    p.serving->caller_signalled(p, /*in_hook=*/true);
  }

  void caller_signalled(Pending& p, bool in_hook) {
    const bool abandon = caller_interrupted(p.caller);
    std::unique_lock lock(mu_);
    if (p.state == Pending::State::Done || p.abandoned) return;
    if (!abandon) {
      // Let it run; look again until it is answered.
      if (in_hook) {
        watched_.push_back(p.shared_from_this());
        watch_cv_.notify_one();
      }
      return;
    }
    p.abandoned = true;
    switch (p.state) {
      case Pending::State::Arming:
        return;  // submit() answers it
      case Pending::State::Running:
        if (p.cancel) p.cancel();
        return;
      case Pending::State::Queued: {
        auto keep = p.shared_from_this();
        auto& q = lanes_[static_cast<int>(p.lane)].queue;
        q.erase(std::remove(q.begin(), q.end(), keep), q.end());
        p.state = Pending::State::Done;
        lock.unlock();
        // Inside the hook libfuse holds the request's lock, and the answer
        // clears the hook itself.
        if (!in_hook) fuse_req_interrupt_func(p.req, nullptr, nullptr);
        fuse_reply_err(p.req, EINTR);
        return;
      }
      case Pending::State::Done:
        return;
    }
  }

  void work(Lane lane) {
    LaneState& l = lanes_[static_cast<int>(lane)];
    std::unique_lock lock(mu_);
    for (;;) {
      if (l.queue.empty()) {
        if (stopping_) break;
        IdleWorker me;
        l.idle.push_back(&me);
        const bool woken = me.cv.wait_for(lock, kIdleWorker, [&] { return stopping_ || me.woken; });
        if (!me.woken) std::erase(l.idle, &me);
        if (!woken) break;
        continue;
      }
      auto p = std::move(l.queue.front());
      l.queue.pop_front();
      p->state = Pending::State::Running;
      running_.insert(p);
      lock.unlock();
      {
        WorkerReply r(*this, p);
        p->op(r);
      }
      lock.lock();
      running_.erase(p);
    }
    --l.workers;
    ended_cv_.notify_all();
  }

  // Looks again at the callers that a signal reached but did not end, while
  // their requests wait or run, and hands unused read buffers back.
  void watch() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      buffers_kept_ = false;
      lock.unlock();
      const auto due = ReadBuffers::get().trim(ReadBuffers::Clock::now());
      lock.lock();
      if (watched_.empty()) {
        const auto woken = [&] { return stopping_ || buffers_kept_ || !watched_.empty(); };
        if (due) {
          watch_cv_.wait_until(lock, *due, woken);
        } else {
          watch_cv_.wait(lock, woken);
        }
        continue;
      }
      watch_cv_.wait_for(lock, kWatchPeriod);
      std::erase_if(watched_, [](const auto& p) { return p->state == Pending::State::Done || p->abandoned; });
      const auto now = watched_;
      lock.unlock();
      for (const auto& p : now) caller_signalled(*p, /*in_hook=*/false);
      lock.lock();
    }
  }

  std::mutex mu_;
  bool stopping_ = false;
  LaneState lanes_[2] = {{.max = kNameConnections}, {.max = kReadConnections}};
  bool buffers_kept_ = false;  // a read buffer kept since the last trim
  unsigned reads_going_ = 0;   // reads started whose Reply is not yet gone
  std::condition_variable watch_cv_;
  std::condition_variable ended_cv_;
  std::set<std::shared_ptr<Pending>> running_;
  std::vector<std::shared_ptr<Pending>> watched_;
  std::thread watcher_;
};

// What the operations reach through the request.
struct Served {
  BucketFs& fs;
  Serving& serving;
  // The kernel's INIT request while it waits for its answer, when the
  // kernel offered parallel directory operations; 0 otherwise (the kernel
  // numbers no request 0).
  std::atomic<uint64_t> init_unique{0};
};

Served& served(fuse_req_t req) { return *static_cast<Served*>(fuse_req_userdata(req)); }

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    served(req).serving.submit(req, Lane::Names, [req, parent, name = std::string(name)](Reply& r) {
      served(req).fs.lookup(parent, name, r);
    });
  };
  ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    served(req).fs.forget(ino, nlookup);
    fuse_reply_none(req);
  };
  ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) served(req).fs.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseReply r(req);
    served(req).fs.getattr(ino, r);
  };
  ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseReply r(req);
    served(req).fs.opendir(ino, r);
  };
  ops.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    served(req).serving.submit(req, Lane::Names, [req, handle = fi->fh, size, off](Reply& r) {
      served(req).fs.readdir(handle, size, off, r);
    });
  };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FuseReply r(req);
    served(req).fs.releasedir(fi->fh, r);
  };
  // Nothing is written through the mount. A truncating open must fail as a
  // write does, and the kernel takes ENOSYS from an open for "opens need no
  // answer" (for good): so it asks to truncate apart, with a setattr, which
  // fails so.
  ops.init = [](void*, fuse_conn_info* conn) { conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC; };
  ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseReply r(req);
    served(req).fs.open(ino, r);
  };
  ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    served(req).serving.submit_read(req, [req, ino, handle = fi->fh, size, off](std::shared_ptr<Reply> r) {
      served(req).fs.read(ino, size, off, std::move(r), handle);
    });
  };
  ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FuseReply r(req);
    served(req).fs.release(fi->fh, r);
  };
  return ops;
}

// Why a mount at `path` cannot work, when that can be told beforehand: the
// library only says that it failed.
std::optional<std::string> mount_point_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "stat " + path + ": " + files::os_reason(errno);
  if (!S_ISDIR(st.st_mode)) return "stat " + path + ": not a directory";
  return std::nullopt;
}

std::string device_problem() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "open /dev/fuse: " + files::os_reason(errno);
  ::close(fd);
  return "the kernel refused the mount";
}

// The session's channel to the kernel: the device's own reads and writes,
// but for one thing. libfuse (3.14 among others) takes parallel directory
// operations as wanted yet never says so in its INIT answer, so the kernel
// lets one lookup or listing of the folder in at a time and a lookup the
// service holds holds every other name's. The answer gets the flag here
// when the kernel offered it; what runs at once stays bounded by the
// names' lane.
ssize_t channel_read(int fd, void* buf, size_t len, void* userdata) {
  const ssize_t n = ::read(fd, buf, len);
  constexpr size_t kInitFlagsEnd = sizeof(fuse_in_header) + offsetof(fuse_init_in, flags) + sizeof(uint32_t);
  if (n >= static_cast<ssize_t>(kInitFlagsEnd)) {
    fuse_in_header in{};
    std::memcpy(&in, buf, sizeof in);
    uint32_t offered = 0;
    std::memcpy(&offered, static_cast<const char*>(buf) + sizeof in + offsetof(fuse_init_in, flags),
                sizeof offered);
    if (in.opcode == FUSE_INIT && (offered & FUSE_PARALLEL_DIROPS) != 0) {
      static_cast<Served*>(userdata)->init_unique.store(in.unique);
    }
  }
  return n;
}

ssize_t channel_writev(int fd, struct iovec* iov, int count, void* userdata) {
  std::atomic<uint64_t>& init = static_cast<Served*>(userdata)->init_unique;
  constexpr size_t kFlagsEnd = offsetof(fuse_init_out, flags) + sizeof(uint32_t);
  if (count >= 2 && init.load() != 0 && iov[0].iov_len >= sizeof(fuse_out_header) &&
      iov[1].iov_len >= kFlagsEnd) {
    fuse_out_header out{};
    std::memcpy(&out, iov[0].iov_base, sizeof out);
    if (out.unique == init.load() && out.error == 0) {
      char* at = static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags);
      uint32_t flags = 0;
      std::memcpy(&flags, at, sizeof flags);
      flags |= FUSE_PARALLEL_DIROPS;
      std::memcpy(at, &flags, sizeof flags);
      init.store(0);
    }
  }
  return ::writev(fd, iov, count);
}

ssize_t channel_splice(int fd_in, off_t* off_in, int fd_out, off_t* off_out, size_t len, unsigned flags,
                       void*) {
  return ::splice(fd_in, off_in, fd_out, off_out, len, flags);
}

// A mounted session; unmounts and frees itself.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
  }

  static Result<std::unique_ptr<Session>> mount(Served& served, const std::string& path) {
    if (auto problem = mount_point_problem(path)) return Error(*problem);
    // The subtype and nothing else: no access for other users, no kernel
    // permission checks, no read-only flag.
    const char* argv[] = {"qorb", "-o", "subtype=qorb-fuse"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    static const fuse_lowlevel_ops kOps = operations();
    fuse_session* se = fuse_session_new(&args, &kOps, sizeof kOps, &served);
    if (se == nullptr) return Error("cannot start a FUSE session");
    if (fuse_session_mount(se, path.c_str()) != 0) {
      fuse_session_destroy(se);
      return Error(device_problem());
    }
    static const fuse_custom_io kChannel = {
        .writev = channel_writev,
        .read = channel_read,
        .splice_receive = channel_splice,
        .splice_send = channel_splice,
    };
    // Without it the mount still serves, a name at a time.
    (void)fuse_session_custom_io(se, &kChannel, fuse_session_fd(se));
    return std::unique_ptr<Session>(new Session(se, served.serving));
  }

  // Serves until the file system is unmounted. A few threads read the
  // kernel's requests and never wait on the service (what needs it goes to
  // Serving), so an interrupt is read at once however many callers wait.
  void serve() {
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < kKernelReaders; ++i) {
      try {
        readers.emplace_back([this] { read_requests(); });
      } catch (const std::system_error&) {
        if (readers.empty()) throw;
        break;
      }
    }
    for (auto& t : readers) t.join();
    fuse_session_reset(se_);
  }

 private:
  Session(fuse_session* se, Serving& serving) : se_(se), serving_(serving) {}

  void read_requests() {
    fuse_buf buf{};
    while (!fuse_session_exited(se_)) {
      const int got = fuse_session_receive_buf(se_, &buf);
      if (got == -EINTR) continue;
      if (got <= 0) {
        // Unmounted (or the device failed): every reader stops, and what
        // runs is cut.
        fuse_session_exit(se_);
        serving_.stop();
        break;
      }
      fuse_session_process_buf(se_, &buf);
    }
    std::free(buf.mem);
  }

  fuse_session* se_;
  Serving& serving_;
};

}  // namespace

Status start_fuse_mount(Access& access, const std::string& bucket, const std::string& mount_path,
                        const std::function<void()>& up) {
  auto spooler = Spooler::create(access, bucket);
  if (!spooler) return Error("failed to init spooler: " + spooler.error().text());
  (*spooler)->start();

  const std::string path = absolute_path(mount_path);
  BucketFs fs(access, bucket);
  auto serving = std::make_unique<Serving>();
  Served served{fs, *serving};
  auto session = Session::mount(served, path);
  if (!session) {
    (*spooler)->stop();
    return Error("failed to mount FUSE: " + session.error().text());
  }
  Printer::daemon_line(started_line(mount_path, bucket));
  if (up) up();
  (*session)->serve();
  // The workers and the reads answer through the session: they end first.
  serving.reset();
  session->reset();
  (*spooler)->stop();
  return {};
}

}  // namespace rz::qorb::mount
