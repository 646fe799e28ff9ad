#include "qorb/mount/spooler.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/value_text.h"
#include "core/files.h"
#include "qorb/printer.h"

namespace rz::qorb::mount {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Names of the files directly in `dir` (resolved) that some process holds
// open for writing, told by the link text of its descriptors. Reading a
// descriptor's link asks /proc alone: a stat through it would wait on the
// file system it points into, a stopped FUSE daemon's or a hung NFS
// server's. Only processes whose /proc entries we may read are seen.
std::set<std::string> names_open_for_writing(const std::string& dir) {
  std::set<std::string> out;
  const std::string prefix = dir + "/";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[PATH_MAX];
      const ssize_t n = ::readlink((base + "/fd/" + f->d_name).c_str(), link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
      const std::string_view text(link, static_cast<size_t>(n));
      if (!text.starts_with(prefix)) continue;
      const std::string_view name = text.substr(prefix.size());
      if (name.empty() || name.find('/') != std::string_view::npos) continue;
      std::ifstream info(base + "/fdinfo/" + f->d_name);
      std::string key;
      std::string value;
      while (info >> key >> value) {
        if (key != "flags:") continue;
        const unsigned long flags = std::strtoul(value.c_str(), nullptr, 8);
        if ((flags & O_ACCMODE) != O_RDONLY) out.emplace(name);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class DirSpooler final : public Spooler {
 public:
  DirSpooler(Access& access, std::string bucket, std::string dir, std::chrono::milliseconds period,
             std::chrono::milliseconds quiet)
      : access_(access),
        bucket_(std::move(bucket)),
        dir_(std::move(dir)),
        resolved_dir_(resolved(dir_)),
        period_(period),
        quiet_(quiet) {}

  ~DirSpooler() override { stop_quietly(); }

  void start() override {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || stopped_) return;
    thread_ = std::thread([this] { run(); });
  }

  void stop() override { stop_quietly(); }

 private:
  void stop_quietly() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // An upload under way gives up; its file stays for a later run.
      if (upload_ != nullptr) upload_->cancel();
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void run() {
    Printer::daemon_line("[Spooler] Tracking local writes for bucket '" + bucket_ + "' at: " + dir_ + "\n");
    Clock::time_point next = Clock::now() + period_;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, next, [this] { return stopped_; })) break;
      }
      sync();
      // Like a ticker: ticks missed while a pass ran are dropped, not queued.
      next += period_;
      if (const auto now = Clock::now(); next <= now) next = now + period_;
    }
    Printer::daemon_line("[Spooler] Stopped for bucket '" + bucket_ + "'\n");
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // One pass: every regular file that has settled is sent and, once stored
  // and still the same file, removed.
  void sync() {
    std::vector<std::string> names;
    if (Status err = read_names(names)) {
      Printer::daemon_line("[Spooler] Error reading spool dir: " + err->text() + "\n");
      return;
    }
    std::optional<std::set<std::string>> writers;  // scanned once a pass, when needed
    for (const std::string& name : names) {
      if (stopping()) return;
      const std::string path = dir_ + "/" + name;
      struct stat seen {};
      if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
      // Never follows a link nor waits on a FIFO swapped in since the lstat.
      Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
      if (!settled(opened)) continue;
      if (!writers) writers = names_open_for_writing(resolved_dir_);
      if (writers->count(name) != 0) continue;
      Printer::daemon_line("[Spooler] SYNC: Uploading modified chunk '" + name + "' to remote Qorb bucket '" +
                           bucket_ + "'...\n");
      if (!upload(name, fd.get())) continue;
      // Written to, or replaced, while it was sent: the next pass sends it again.
      struct stat after {};
      if (::lstat(path.c_str(), &after) == 0 && same_file_state(after, opened)) ::unlink(path.c_str());
    }
  }

  Status read_names(std::vector<std::string>& names) const {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return Error("open " + dir_ + ": " + files::os_reason(errno));
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Error("readdirent " + dir_ + ": " + files::os_reason(err));
    std::sort(names.begin(), names.end());
    return {};
  }

  bool settled(const struct stat& st) const {
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - modified >= quiet_;
  }

  // Sends the open file's bytes (through its descriptor, so what is sent is
  // the file that was checked); true when the service stored them.
  bool upload(const std::string& name, int fd) {
    rpc::UnaryCallContext ctx;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      upload_ = &ctx;
    }
    auto reply =
        put_object(access_.object_access(), bucket_, name, "/proc/self/fd/" + std::to_string(fd), &ctx);
    {
      std::lock_guard lock(mu_);
      upload_ = nullptr;
    }
    if (!reply) {
      Printer::daemon_line("[Spooler] Upload of '" + name + "' failed: " + one_line(reply.error().text()) +
                           "\n");
      return false;
    }
    if (reply->status < 200 || reply->status > 299) {
      Printer::daemon_line("[Spooler] Upload of '" + name + "' failed: status " +
                           std::to_string(reply->status) + "\n");
      return false;
    }
    return true;
  }

  static std::string resolved(const std::string& dir) {
    char buf[PATH_MAX];
    return ::realpath(dir.c_str(), buf) != nullptr ? std::string(buf) : dir;
  }

  static std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
  }

  Access& access_;
  const std::string bucket_;
  const std::string dir_;
  // As descriptors' links spell it: HOME may run through a symbolic link.
  const std::string resolved_dir_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds quiet_;

  std::mutex mu_;  // guards stopped_ and upload_
  std::condition_variable cv_;
  bool stopped_ = false;
  rpc::UnaryCallContext* upload_ = nullptr;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Spooler>> Spooler::create(Access& access, std::string bucket,
                                                 std::chrono::milliseconds period,
                                                 std::chrono::milliseconds quiet) {
  auto home = files::home_dir();
  if (!home) return home.error();
  // The directory must lie directly inside "spool": one plain name.
  if (bucket.empty() || bucket == "." || bucket == ".." ||
      bucket.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return Error("invalid bucket name for a spool directory: " + cli::value_text::quote(bucket));
  }
  std::string dir = *home + "/.qorb/spool/" + bucket;
  if (Status err = files::ensure_dir(dir, 0755)) return std::move(*err);
  return std::unique_ptr<Spooler>(
      std::make_unique<DirSpooler>(access, std::move(bucket), std::move(dir), period, quiet));
}

}  // namespace rz::qorb::mount
