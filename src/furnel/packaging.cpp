#include "furnel/packaging.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/value_text.h"
#include "core/files.h"
#include "core/platform.h"

namespace rz::furnel {
namespace {

Error os_error(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// ---------------------------------------------------------------------------
// Gzip over blocks: the tar stream is cut into blocks that are deflated on a
// pool of threads, each into a gzip member of its own, and appended in order.
// zlib's level 6, as gzip -6: starting each 1 MiB block without the previous
// one's window costs about 0.5% of size. libdeflate was tried: its level 7
// is faster but 1.6% larger than gzip -6 on source trees (its match search
// gives up sooner on many repeated lines), its level 8 slower than this.

constexpr size_t kBlockSize = 1 << 20;
constexpr int kLevel = 6;

// One deflate state per thread, reset for each block: setting one up
// allocates its window and hash tables.
class Compressor {
 public:
  Compressor() {
    // Window bits 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&z_, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() { deflateEnd(&z_); }

  // Deflates `in` whole into `out`, which is resized to the result.
  void gzip(const std::string& in, std::vector<char>& out) {
    deflateReset(&z_);
    out.resize(deflateBound(&z_, in.size()));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // The bound makes one call enough.
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish a block");
    out.resize(out.size() - z_.avail_out);
  }

 private:
  z_stream z_{};
};

// A compressed member in pages of its own, so that freeing it hands the
// memory back to the system at once: the final copy into the archive then
// costs no more than the archive itself.
class Member {
 public:
  Member() = default;
  Member(const char* data, size_t n) : n_(n) {
    if (n == 0) return;
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
    std::memcpy(p_, data, n);
  }
  Member(Member&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Member& operator=(Member&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~Member() {
    if (p_) ::munmap(p_, n_);
  }
  std::string_view view() const { return {p_, n_}; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

Member gzip_member(Compressor& c, const std::string& in, std::vector<char>& scratch) {
  c.gzip(in, scratch);
  return Member(scratch.data(), scratch.size());
}

class BlockGzip {
 public:
  BlockGzip(std::string& out, unsigned threads) : out_(out), threads_(threads) { block_.reserve(kBlockSize); }

  ~BlockGzip() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void write(const char* p, size_t n) {
    while (n > 0) {
      size_t take = std::min(n, kBlockSize - block_.size());
      block_.append(p, take);
      p += take;
      n -= take;
      if (block_.size() == kBlockSize) submit();
    }
  }

  // Compresses what is left; an empty stream still gets one (empty) member.
  void finish() {
    if (!block_.empty() || !wrote_any_) submit();
    std::unique_lock lock(mu_);
    while (!jobs_.empty()) collect_front(lock);
    lock.unlock();
    // Members are kept apart until the end so that the archive is copied
    // once into a buffer of its final size: growing one buffer as members
    // arrive would need up to twice the archive's size.
    size_t total = 0;
    for (const Member& m : members_) total += m.view().size();
    out_.reserve(out_.size() + total);
    for (Member& m : members_) {
      out_ += m.view();
      m = Member();
    }
    members_.clear();
  }

 private:
  struct Job {
    std::string in;
    Member out;
    bool taken = false, done = false;
  };

  void submit() {
    wrote_any_ = true;
    std::string in;
    in.swap(block_);
    block_.reserve(kBlockSize);
    if (threads_ <= 1) {
      if (!inline_) inline_ = std::make_unique<Compressor>();
      members_.push_back(gzip_member(*inline_, in, scratch_));
      return;
    }
    if (workers_.empty()) {
      for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
    }
    std::unique_lock lock(mu_);
    // Bounded: a slow pool holds up the walk instead of piling up blocks.
    while (jobs_.size() >= 2 * threads_) collect_front(lock);
    jobs_.push_back(std::make_unique<Job>());
    jobs_.back()->in = std::move(in);
    lock.unlock();
    work_cv_.notify_one();
    lock.lock();
    while (!jobs_.empty() && jobs_.front()->done) collect_front(lock);
  }

  // Waits for the oldest job and appends its member. Called with mu_ held.
  void collect_front(std::unique_lock<std::mutex>& lock) {
    done_cv_.wait(lock, [this] { return jobs_.front()->done; });
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    members_.push_back(std::move(job->out));
    lock.lock();
  }

  void work() {
    Compressor c;
    std::vector<char> scratch;
    std::unique_lock lock(mu_);
    for (;;) {
      Job* job = nullptr;
      work_cv_.wait(lock, [&] {
        if (stopping_) return true;
        for (auto& j : jobs_) {
          if (!j->taken) {
            job = j.get();
            return true;
          }
        }
        return false;
      });
      if (!job) return;
      job->taken = true;
      lock.unlock();
      job->out = gzip_member(c, job->in, scratch);
      std::string().swap(job->in);
      lock.lock();
      job->done = true;
      done_cv_.notify_all();
    }
  }

  std::string& out_;
  const unsigned threads_;
  std::string block_;
  std::vector<Member> members_;
  bool wrote_any_ = false;
  std::unique_ptr<Compressor> inline_;
  std::vector<char> scratch_;

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// ---------------------------------------------------------------------------
// The tar layer: USTAR headers, a PAX record set in front of an entry whose
// name, link target, owner names, ids, size or time do not fit.

constexpr size_t kTarBlock = 512;
constexpr size_t kTarRecord = 20 * kTarBlock;  // what tar pads an archive to

struct Header {
  std::array<char, kTarBlock> b{};

  void text(size_t off, size_t len, std::string_view s) {
    std::memcpy(&b[off], s.data(), std::min(len, s.size()));
  }
  // Octal, zero-padded to len - 1 digits and NUL-terminated.
  void octal(size_t off, size_t len, uint64_t v) {
    for (size_t i = len - 1; i-- > 0; v >>= 3) b[off + i] = static_cast<char>('0' + (v & 7));
    b[off + len - 1] = '\0';
  }
  void seal() {
    std::memset(&b[148], ' ', 8);
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    octal(148, 7, sum);  // six digits, NUL, then the space already there
  }
};

bool fits_octal(uint64_t v, size_t len) { return len - 1 >= 22 || v < (uint64_t{1} << (3 * (len - 1))); }

// "%d key=value\n" where the leading length counts the whole record.
void pax_record(std::string& out, std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

class TarWriter {
 public:
  explicit TarWriter(BlockGzip& gz) : gz_(gz) {}

  // One entry's header; a regular file's content follows through content().
  void header(const std::string& name, const struct stat& st, char type, const std::string& link) {
    Header h;
    std::string pax;
    // Name: as is, or split into prefix/name at a '/', else a PAX path.
    if (name.size() <= 100) {
      h.text(0, 100, name);
    } else if (auto split = split_name(name); split != std::string::npos) {
      h.text(345, 155, std::string_view(name).substr(0, split));
      h.text(0, 100, std::string_view(name).substr(split + 1));
    } else {
      pax_record(pax, "path", name);
      h.text(0, 100, name);
    }
    if (link.size() > 100) pax_record(pax, "linkpath", link);
    h.text(157, 100, link);

    h.octal(100, 8, st.st_mode & 07777);
    number(h, pax, "uid", 108, 8, st.st_uid);
    number(h, pax, "gid", 116, 8, st.st_gid);
    uint64_t size = type == '0' ? static_cast<uint64_t>(st.st_size) : 0;
    number(h, pax, "size", 124, 12, size);
    if (st.st_mtim.tv_sec < 0) {
      pax_record(pax, "mtime", std::to_string(st.st_mtim.tv_sec));
      h.octal(136, 12, 0);
    } else {
      number(h, pax, "mtime", 136, 12, static_cast<uint64_t>(st.st_mtim.tv_sec));
    }
    h.b[156] = type;
    h.text(257, 6, std::string_view("ustar\0", 6));
    h.text(263, 2, "00");
    owner(h, pax, "uname", 265, user_name(st.st_uid));
    owner(h, pax, "gname", 297, group_name(st.st_gid));
    if (type == '3' || type == '4') {
      h.octal(329, 8, major(st.st_rdev));
      h.octal(337, 8, minor(st.st_rdev));
    } else {
      h.octal(329, 8, 0);
      h.octal(337, 8, 0);
    }

    if (!pax.empty()) write_pax(name, st, pax);
    h.seal();
    gz_.write(h.b.data(), h.b.size());
    written_ += kTarBlock;
  }

  void content(const char* p, size_t n) {
    gz_.write(p, n);
    written_ += n;
  }

  void pad() {
    static const std::array<char, kTarBlock> zeros{};
    size_t rest = written_ % kTarBlock;
    if (rest) content(zeros.data(), kTarBlock - rest);
  }

  // Two zero blocks, then zeros up to a whole record.
  void close() {
    static const std::array<char, kTarRecord> zeros{};
    content(zeros.data(), 2 * kTarBlock);
    size_t rest = written_ % kTarRecord;
    if (rest) content(zeros.data(), kTarRecord - rest);
  }

 private:
  // The last '/' that leaves a prefix of at most 155 bytes and a name of at
  // most 100 (neither empty), or npos.
  static size_t split_name(const std::string& name) {
    for (size_t i = std::min<size_t>(name.size() - 1, 155); i > 0; --i) {
      if (name[i] == '/' && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) return i;
    }
    return std::string::npos;
  }

  static void number(Header& h, std::string& pax, std::string_view key, size_t off, size_t len, uint64_t v) {
    if (fits_octal(v, len)) {
      h.octal(off, len, v);
    } else {
      pax_record(pax, key, std::to_string(v));
      h.octal(off, len, 0);
    }
  }

  static void owner(Header& h, std::string& pax, std::string_view key, size_t off, const std::string& name) {
    if (name.size() > 31) {
      pax_record(pax, key, name);
    } else {
      h.text(off, 32, name);
    }
  }

  void write_pax(const std::string& name, const struct stat& st, const std::string& records) {
    auto slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    Header h;
    h.text(0, 100, "PaxHeaders/" + base);
    h.octal(100, 8, 0644);
    h.octal(108, 8, 0);
    h.octal(116, 8, 0);
    h.octal(124, 12, records.size());
    h.octal(136, 12, st.st_mtim.tv_sec > 0 && fits_octal(st.st_mtim.tv_sec, 12) ? st.st_mtim.tv_sec : 0);
    h.b[156] = 'x';
    h.text(257, 6, std::string_view("ustar\0", 6));
    h.text(263, 2, "00");
    h.octal(329, 8, 0);
    h.octal(337, 8, 0);
    h.seal();
    gz_.write(h.b.data(), h.b.size());
    written_ += kTarBlock;
    content(records.data(), records.size());
    pad();
  }

  const std::string& user_name(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(4096);
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == ERANGE) buf.resize(buf.size() * 2);
    if (res) name = res->pw_name;
    return users_.emplace(uid, std::move(name)).first->second;
  }

  const std::string& group_name(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    struct group gr, *res = nullptr;
    std::vector<char> buf(4096);
    while (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == ERANGE) buf.resize(buf.size() * 2);
    if (res) name = res->gr_name;
    return groups_.emplace(gid, std::move(name)).first->second;
  }

  BlockGzip& gz_;
  uint64_t written_ = 0;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// ---------------------------------------------------------------------------
// The walk.

bool skipped_directory(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__" || name == "target" ||
         name == ".venv";
}

class Packer {
 public:
  Packer(TarWriter& tar, const PackSeams& seams) : tar_(tar), seams_(seams), buf_(256 * 1024) {}

  // `path` is where the entry is on disk, `name` its name in the archive and
  // `st` its status as listed. Only the root is reached through a link.
  Status entry(const std::string& path, const std::string& name, const struct stat& st, bool follow = false) {
    if (S_ISDIR(st.st_mode)) return directory(path, name, st, follow);
    if (S_ISREG(st.st_mode)) return regular(path, name, st);
    if (S_ISLNK(st.st_mode)) {
      auto target = read_link(path, st);
      if (!target) return target.error();
      tar_.header(name, st, '2', *target);
      return {};
    }
    if (S_ISFIFO(st.st_mode)) {
      tar_.header(name, st, '6', "");
      return {};
    }
    if (S_ISCHR(st.st_mode)) {
      tar_.header(name, st, '3', "");
      return {};
    }
    if (S_ISBLK(st.st_mode)) {
      tar_.header(name, st, '4', "");
      return {};
    }
    return Error("cannot archive " + path + ": sockets are not supported");
  }

 private:
  struct OnPath {
    dev_t dev;
    ino_t ino;
    std::string path;
  };

  static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
  }

  static Error changed(const std::string& path) {
    return Error("open " + path + ": changed while being packaged");
  }

  // Opens what was listed at `path` and checks that it is still that file:
  // a link swapped in after the listing is never followed, and the file
  // opened is the one whose status the header carries.
  Result<int> open_listed(const std::string& path, const struct stat& listed, int flags, bool follow,
                          struct stat& now) {
    if (seams_.before_open) seams_.before_open(path);
    int fd = ::open(path.c_str(),
                    flags | O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      // A link where a file or directory was listed: ELOOP, or ENOTDIR
      // when a directory was asked for.
      if (!follow && (errno == ELOOP || (errno == ENOTDIR && (flags & O_DIRECTORY)))) return changed(path);
      return os_error("open", path, errno);
    }
    if (::fstat(fd, &now) != 0) {
      int err = errno;
      ::close(fd);
      return os_error("fstat", path, err);
    }
    if (!same_file(listed, now)) {
      ::close(fd);
      return changed(path);
    }
    return fd;
  }

  Status directory(const std::string& path, const std::string& name, const struct stat& listed, bool follow) {
    struct stat st {};
    auto fd = open_listed(path, listed, O_DIRECTORY, follow, st);
    if (!fd) return fd.error();
    // A directory met again below itself (a bind mount inside itself, a
    // path the system reads shorter than we wrote it) would be walked
    // without end.
    for (const OnPath& up : on_path_) {
      if (up.dev == st.st_dev && up.ino == st.st_ino) {
        ::close(*fd);
        return Error("cannot archive " + path + ": it is " + up.path + " again (a directory loop)");
      }
    }
    std::vector<std::string> children;
    {
      DIR* d = ::fdopendir(*fd);
      if (!d) {
        int err = errno;
        ::close(*fd);
        return os_error("open", path, err);
      }
      errno = 0;
      while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") children.emplace_back(n);
        errno = 0;
      }
      int err = errno;
      ::closedir(d);
      if (err) return os_error("readdir", path, err);
    }
    tar_.header(name, st, '5', "");
    std::sort(children.begin(), children.end());  // byte order: std::string compares as unsigned char
    on_path_.push_back({st.st_dev, st.st_ino, path});
    Status result;
    for (const std::string& child : children) {
      std::string child_path = path + "/" + child;
      struct stat cst {};
      if (::lstat(child_path.c_str(), &cst) != 0) {
        result = os_error("lstat", child_path, errno);
        break;
      }
      if (S_ISDIR(cst.st_mode) && skipped_directory(child)) continue;
      std::string child_name = name == "." ? child : name + "/" + child;
      if ((result = entry(child_path, child_name, cst))) break;
    }
    on_path_.pop_back();
    return result;
  }

  Status regular(const std::string& path, const std::string& name, const struct stat& listed) {
    struct stat st {};
    auto opened = open_listed(path, listed, 0, false, st);
    if (!opened) return opened.error();
    const int fd = *opened;
    tar_.header(name, st, '0', "");
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (left > 0) {
      ssize_t n = ::read(fd, buf_.data(), std::min<uint64_t>(left, buf_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : 0;
        ::close(fd);
        // The header already promised st_size bytes: a short file would
        // shift every later entry, so the archive is abandoned.
        if (err) return os_error("read", path, err);
        return Error("read " + path + ": file shrank while being packaged");
      }
      tar_.content(buf_.data(), static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    tar_.pad();
    return {};
  }

  static Result<std::string> read_link(const std::string& path, const struct stat& st) {
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return os_error("readlink", path, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  TarWriter& tar_;
  const PackSeams& seams_;
  std::vector<char> buf_;
  std::vector<OnPath> on_path_;  // the directories being walked, root first
};

// System calls read a path only up to its first NUL: the rest would be
// silently dropped and another file named.
Status refuse_nul(const std::string& path) {
  if (path.find('\0') == std::string::npos) return {};
  return Error("invalid path " + cli::value_text::quote(path) + ": it holds a NUL character");
}

bool has_archive_extension(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".zip" || ext == ".gz" || ext == ".tgz";
}

bool has_archive_signature(std::string_view data) {
  return data.starts_with(std::string_view("PK\x03\x04", 4)) || data.starts_with("\x1f\x8b");
}

}  // namespace

Result<std::string> tar_gz_directory(const std::string& dir, const PackSeams& seams) {
  if (auto err = refuse_nul(dir)) return *err;
  // The root is taken through a link (stat, not lstat): a linked directory
  // is packaged, not the link itself.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a directory");
  std::string out;
  BlockGzip gz(out, platform::usable_cpus());
  TarWriter tar(gz);
  Packer packer(tar, seams);
  if (auto err = packer.entry(dir, ".", st, /*follow=*/true)) return *err;
  tar.close();
  gz.finish();
  return out;
}

Result<CodeContent> read_code_path(const std::string& path) {
  if (auto err = refuse_nul(path)) return *err;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error("file not found: " + path);
    return Error::wrap("failed to stat file: ", os_error("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto archive = tar_gz_directory(path);
    if (!archive) return Error::wrap("failed to package directory: ", archive.error());
    return CodeContent{std::move(*archive), true};
  }
  auto data = files::read_file(path);
  if (!data) return Error::wrap("failed to read file: ", data.error());
  bool archive = has_archive_extension(path) || has_archive_signature(*data);
  return CodeContent{std::move(*data), archive};
}

std::string human_size(int64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof(buf), "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof(buf), "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof(buf), "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return buf;
}

}  // namespace rz::furnel
