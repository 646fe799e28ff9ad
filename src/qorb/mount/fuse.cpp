#define FUSE_USE_VERSION 314
#include "qorb/mount/fuse.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/platform.h"
#include "qorb/mount/spooler.h"
#include "qorb/printer.h"
#include "qorb_storage.pb.h"
#include "rpc/http.h"

namespace rz::qorb::mount {
namespace {

namespace pb = tavri::qorb::storage::v1;

// What FUSE reads as "no inode number given" in a listing.
constexpr uint64_t kUnknownInode = 0xffffffff;

// The serving thread's buffer for one read's bytes, at least `size` long;
// null when it cannot be had. Kept between reads and backed by huge pages
// where the system allows: the kernel maps the buffer for every reply, page
// by page, and a fresh one would be faulted in page by page as well.
char* read_buffer(size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  struct Buffer {
    void* data = nullptr;
    size_t capacity = 0;
    ~Buffer() { std::free(data); }
  };
  thread_local Buffer b;
  if (size > b.capacity) {
    std::free(b.data);
    b.data = nullptr;
    b.capacity = 0;
    const size_t capacity = (size + kHugePage - 1) / kHugePage * kHugePage;
    if (::posix_memalign(&b.data, kHugePage, capacity) != 0) return nullptr;
    b.capacity = capacity;
    ::madvise(b.data, capacity, MADV_HUGEPAGE);
  }
  return static_cast<char*>(b.data);
}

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
  // Not found, unreachable or interrupted: the name does not exist.
  if (!info) return r.error(ENOENT);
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
  {
    std::lock_guard lock(mu_);
    if (inodes_.count(ino) == 0) return r.error(ino == kRootInode ? EISDIR : ENOENT);
  }
  // Reads look at the settings at most once a second; a file opened after
  // they changed reads with the new ones from its first byte.
  (void)access_.object_access();
  r.opened(0, true);
}

void BucketFs::read(uint64_t ino, size_t size, off_t off, Reply& r) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto found = inodes_.find(ino);
    if (found == inodes_.end()) return r.error(EBADF);
    key = found->second.key;
  }
  if (size == 0 || off < 0) return r.data({});
  const uint64_t offset = static_cast<uint64_t>(off);
  char* const buf = read_buffer(size);
  if (buf == nullptr) return r.error(ENOMEM);
  uint64_t used = 0;
  // Never more than `size` bytes, nor bytes from elsewhere in the object (a
  // server ignoring the range is skipped to the offset; a partial reply for
  // another range fails the read).
  const ByteRange range{offset, size};
  // No deadline (the stall rule bounds a read), but a caller that is
  // interrupted abandons its request at once.
  rpc::UnaryCallContext ctx;
  r.on_interrupt([&ctx] { ctx.cancel(); });
  const ObjectAccess recent = access_.recent_object_access();
  auto reply = get_object_into(recent, bucket_, key, range, buf, used, &ctx);
  // Refused with settings up to a second old: once more if the file holds
  // newer ones (a token refreshed meanwhile).
  if (reply && reply->status == 401) {
    const ObjectAccess now = access_.object_access();
    if (now.token != recent.token || now.org_id != recent.org_id || now.endpoint != recent.endpoint) {
      reply = get_object_into(now, bucket_, key, range, buf, used, &ctx);
    }
  }
  if (!reply) {
    if (ctx.cancelled()) return r.error(EINTR);
    // Cut off mid-body: what arrived is still this offset's bytes. Not so
    // when the read ran out of time: a trickle handed out as short reads
    // would never end.
    if (used > 0 && !reply.error().is_timed_out()) return r.data({buf, used});
    return r.error(EIO);
  }
  if (reply->status == 404 || reply->status == 416) return r.data({});
  if (reply->status >= 400) return r.error(EIO);
  r.data({buf, used});
}

void BucketFs::release(Reply& r) { r.error(0); }

size_t BucketFs::inodes() const {
  std::lock_guard lock(mu_);
  return inodes_.size();
}

size_t BucketFs::open_dirs() const {
  std::lock_guard lock(mu_);
  return listings_.size();
}

namespace {

// Answers one kernel request. The interrupt hook is disarmed before the
// answer, which frees the request.
class FuseReply final : public Reply {
 public:
  explicit FuseReply(fuse_req_t req) : req_(req) {}
  ~FuseReply() override { disarm(); }

  void entry(uint64_t ino, const struct stat& attr) override {
    disarm();
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = attr;
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    fuse_reply_entry(req_, &e);
  }
  void attr(const struct stat& attr) override {
    disarm();
    fuse_reply_attr(req_, &attr, 0);
  }
  void opened(uint64_t handle, bool direct_io) override {
    disarm();
    fuse_file_info fi{};
    fi.fh = handle;
    fi.direct_io = direct_io ? 1 : 0;
    fi.keep_cache = 0;
    fuse_reply_open(req_, &fi);
  }
  void data(std::string_view bytes) override {
    disarm();
    fuse_reply_buf(req_, bytes.data(), bytes.size());
  }
  void entries(const std::vector<DirEntry>& entries, size_t size) override {
    disarm();
    std::string buf(size, '\0');
    size_t used = 0;
    for (const DirEntry& e : entries) {
      struct stat st {};
      st.st_ino = e.ino;
      st.st_mode = e.type;
      const size_t need =
          fuse_add_direntry(req_, buf.data() + used, size - used, e.name.c_str(), &st, e.next);
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req_, buf.data(), used);
  }
  void error(int err) override {
    disarm();
    fuse_reply_err(req_, err);
  }
  void on_interrupt(std::function<void()> cancel) override {
    cancel_ = std::move(cancel);
    armed_ = true;
    fuse_req_interrupt_func(
        req_, [](fuse_req_t, void* data) { (*static_cast<std::function<void()>*>(data))(); }, &cancel_);
  }

  // Once this returns, the hook runs no more (libfuse holds the request's
  // lock while it runs one).
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    fuse_req_interrupt_func(req_, nullptr, nullptr);
  }

 private:
  fuse_req_t req_;
  bool armed_ = false;
  std::function<void()> cancel_;
};

BucketFs& fs_of(fuse_req_t req) { return *static_cast<BucketFs*>(fuse_req_userdata(req)); }

// The requests that go to the service run at most one per CPU the process
// may use (two at least) at a time: more only wake one another. The others
// wait here, where the serving thread is not the one that reads the
// kernel's interrupts, so an interrupted caller still gets away.
class ServiceSlots {
 public:
  static ServiceSlots& get() {
    static ServiceSlots slots(std::max(2u, platform::usable_cpus()));
    return slots;
  }

  // Waits for a free slot; false when the request was interrupted first.
  bool take(FuseReply& r) {
    bool interrupted = false;
    r.on_interrupt([&] {
      {
        std::lock_guard lock(mu_);
        interrupted = true;
      }
      cv_.notify_all();
    });
    bool taken = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return free_ > 0 || interrupted; });
      if (!interrupted) {
        --free_;
        taken = true;
      }
    }
    r.disarm();  // `interrupted` goes out of scope
    return taken;
  }

  void give_back() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_all();
  }

 private:
  explicit ServiceSlots(unsigned n) : free_(n) {}

  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
};

// A service slot held for one request, if it got one.
class ServiceSlot {
 public:
  explicit ServiceSlot(FuseReply& r) : taken_(ServiceSlots::get().take(r)) {}
  ~ServiceSlot() {
    if (taken_) ServiceSlots::get().give_back();
  }
  ServiceSlot(const ServiceSlot&) = delete;
  ServiceSlot& operator=(const ServiceSlot&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  const bool taken_;
};

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    FuseReply r(req);
    ServiceSlot slot(r);
    if (!slot) return r.error(ENOENT);  // as any lookup that fails
    fs_of(req).lookup(parent, name, r);
  };
  ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    fs_of(req).forget(ino, nlookup);
    fuse_reply_none(req);
  };
  ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) fs_of(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseReply r(req);
    fs_of(req).getattr(ino, r);
  };
  ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseReply r(req);
    fs_of(req).opendir(ino, r);
  };
  ops.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    FuseReply r(req);
    ServiceSlot slot(r);
    if (!slot) return r.error(EINTR);
    fs_of(req).readdir(fi->fh, size, off, r);
  };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FuseReply r(req);
    fs_of(req).releasedir(fi->fh, r);
  };
  ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseReply r(req);
    fs_of(req).open(ino, r);
  };
  ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    FuseReply r(req);
    ServiceSlot slot(r);
    if (!slot) return r.error(EINTR);
    fs_of(req).read(ino, size, off, r);
  };
  ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    FuseReply r(req);
    fs_of(req).release(r);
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

// A mounted session; unmounts and frees itself.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
  }

  static Result<std::unique_ptr<Session>> mount(BucketFs& fs, const std::string& path) {
    if (auto problem = mount_point_problem(path)) return Error(*problem);
    // The subtype and nothing else: no access for other users, no kernel
    // permission checks, no read-only flag.
    const char* argv[] = {"qorb", "-o", "subtype=qorb-fuse"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    static const fuse_lowlevel_ops kOps = operations();
    fuse_session* se = fuse_session_new(&args, &kOps, sizeof kOps, &fs);
    if (se == nullptr) return Error("cannot start a FUSE session");
    if (fuse_session_mount(se, path.c_str()) != 0) {
      fuse_session_destroy(se);
      return Error(device_problem());
    }
    return std::unique_ptr<Session>(new Session(se));
  }

  // Serves until the file system is unmounted, with threads started as
  // requests come in while every one is busy (up to kMaxThreads): while
  // requests wait on a slow service (ServiceSlots), one still reads the
  // kernel's interrupts, which come as requests of their own, so the
  // held-up callers can be let go. Threads are kept once started: one made
  // and ended for each burst of reads (a 1 MiB read comes as several
  // requests at once) would cost more than the reads.
  void serve() {
    constexpr unsigned kMaxThreads = 128;
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kMaxThreads);
    fuse_loop_cfg_set_idle_threads(config, kMaxThreads);
    fuse_session_loop_mt(se_, config);
    fuse_loop_cfg_destroy(config);
  }

 private:
  explicit Session(fuse_session* se) : se_(se) {}
  fuse_session* se_;
};

}  // namespace

Status start_fuse_mount(Access& access, const std::string& bucket, const std::string& mount_path,
                        const std::function<void()>& up) {
  auto spooler = Spooler::create(access, bucket);
  if (!spooler) return Error("failed to init spooler: " + spooler.error().text());
  (*spooler)->start();

  std::error_code ec;
  std::string path = std::filesystem::absolute(mount_path, ec).string();
  if (ec) path = mount_path;
  BucketFs fs(access, bucket);
  auto session = Session::mount(fs, path);
  if (!session) {
    (*spooler)->stop();
    return Error("failed to mount FUSE: " + session.error().text());
  }
  Printer::daemon_line("FUSE mount started at " + mount_path + " for bucket " + bucket + "\n");
  if (up) up();
  (*session)->serve();
  session->reset();
  (*spooler)->stop();
  return {};
}

}  // namespace rz::qorb::mount
