#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>

#include "core/env.h"
#include "core/file_stamp.h"

namespace rz::files {
namespace {

Error os_error(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

std::string dirname_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links so that a linked file is replaced at its target.
std::string resolve_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return p;
    std::string link(buf, static_cast<size_t>(n));
    p = (!link.empty() && link[0] == '/') ? link : dirname_of(p) + "/" + link;
  }
  return p;
}

// The temporary files that write_file_atomic calls are writing, for the end
// of the process to remove: a signal may end it while one is half written,
// and each holds a full copy of its document (a token, say). Read in signal
// handlers, hence fixed slots and atomics.
enum SlotState : int { kFree, kFilling, kWriting, kRemoved };
struct TemporarySlot {
  std::atomic<int> state{kFree};
  const char* path = nullptr;  // the writer's own string, alive while kWriting
};
static_assert(std::atomic<int>::is_always_lock_free);
TemporarySlot g_temporaries[32];
std::atomic<bool> g_writes_abandoned{false};

// The process is ending (abandon_writes ran): a write under way must neither
// go on nor report a failure, it waits for the end.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

// A slot for one temporary file of write_file_atomic, from before the file
// is created until it is renamed or removed (the slot's owner removes it on
// failure). Stop signals are held back on this thread until the file is
// tracked, so that a handler on this thread never meets a slot being
// filled; a handler on another thread waits for it.
class Temporary {
 public:
  Temporary() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, &old_mask_);
    while (slot_ == nullptr) {
      for (auto& s : g_temporaries) {
        int expected = kFree;
        if (s.state.compare_exchange_strong(expected, kFilling)) {
          slot_ = &s;
          break;
        }
      }
      // As many writes under way as slots: one ends within milliseconds.
      if (slot_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Claimed before this check: either abandon_writes sees the slot, or
    // this sees that it ran.
    if (g_writes_abandoned.load()) {
      slot_->state.store(kFree);
      wait_for_the_end();
    }
  }

  // `path` was created; it must outlive this object.
  void track(const std::string& path) {
    slot_->path = path.c_str();
    slot_->state.store(kWriting);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  ~Temporary() {
    int expected = kFilling;  // nothing was created
    if (slot_->state.compare_exchange_strong(expected, kFree)) {
      ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
      return;
    }
    expected = kWriting;
    if (!slot_->state.compare_exchange_strong(expected, kFree)) wait_for_the_end();  // abandon_writes took it
  }

  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

 private:
  TemporarySlot* slot_ = nullptr;
  sigset_t old_mask_;
};

// ".<name>.tmp<digits>": the temporary files of write_file_atomic for a file
// called <name>.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() + 5 || entry[0] != '.' || entry.substr(1, name.size()) != name)
    return false;
  std::string_view rest = entry.substr(1 + name.size());
  if (rest.substr(0, 4) != ".tmp") return false;
  rest.remove_prefix(4);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string link_target(const std::string& path) { return resolve_target(path); }

void abandon_writes() {
  g_writes_abandoned.store(true);
  for (auto& s : g_temporaries) {
    // A slot being filled is one whose file is being created on another
    // thread (this thread never holds one here, see Temporary): a moment.
    int state = s.state.load();
    while (state == kFilling) state = s.state.load();
    if (state == kWriting && s.state.compare_exchange_strong(state, kRemoved)) ::unlink(s.path);
  }
}

void remove_stale_temporaries(const std::string& path) {
  const std::string target = resolve_target(path);
  const std::string dir = dirname_of(target);
  const std::string name = target.substr(target.find_last_of('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const struct dirent* e = ::readdir(d)) {
    if (is_temporary_of(e->d_name, name)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return os_error("open", path, errno);
  FileLock lock(fd);
  if (wait == kWaitForever) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return os_error("flock", path, errno);
    }
    return lock;
  }
  // flock cannot wait with a limit, so a bounded wait polls, in steps that
  // grow from 1 ms (a writer holds the lock for milliseconds) to 50 ms.
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + wait;
  milliseconds step(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_error("flock", path, errno);
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) {
      const std::string waited = wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                                          : std::to_string(wait.count()) + " ms";
      return Error(path + ": still locked by another process after " + waited);
    }
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, left));
    step = std::min(step * 2, milliseconds(50));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode, ModePolicy policy) {
  const CountedWrite counted;
  const std::string target = resolve_target(path);
  const std::string dir = dirname_of(target);

  mode_t mode = new_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    if (policy == ModePolicy::Tighten) mode &= ~static_cast<mode_t>(077);
  }

  std::random_device rd;
  std::string tmp;
  int fd = -1;
  Temporary temporary;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/." + target.substr(target.find_last_of('/') + 1) + ".tmp" + std::to_string(rd() % 1000000);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return os_error("open", tmp, errno);
  }
  if (fd < 0) return os_error("open", tmp, EEXIST);
  temporary.track(tmp);

  auto fail = [&](const char* op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(op, path, err);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error("close", path, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error("rename", path, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status ensure_dir(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": not a directory");
  }
  std::string parent = dirname_of(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = ensure_dir(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return os_error("mkdir", path, errno);
  return {};
}

namespace {

// Reads `path` whole; errors are "<op> <path>: " and `reason(errno)`.
Result<std::string> read_whole(const std::string& path, std::string (*reason)(int)) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + reason(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + reason(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string strerror_text(int err) { return std::strerror(err); }

}  // namespace

Result<std::string> read_file(const std::string& path) { return read_whole(path, strerror_text); }

std::string os_reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> read_path_or_stdin(const std::string& path, std::istream& in) {
  if (path.empty() || path == "-") {
    std::string data(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return Error("read standard input: input/output error");
    return data;
  }
  return read_whole(path, os_reason);
}

Result<std::string> read_regular_file(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return os_error("open", path, errno);
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return Error("read " + path + ": " + why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) return refuse(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const std::string too_big = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return refuse(too_big);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error("read", path, err);
    }
    if (n == 0) break;
    // The file may grow while it is read (or lie about its size, as files
    // under /proc do): the cap holds for what is read, not what was stat'ed.
    if (data.size() + static_cast<size_t>(n) > max_bytes) return refuse(too_big);
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool exists(const std::string& path, Links links) {
  struct stat st {};
  return (links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

Result<std::string> home_dir() {
  auto home = env::get("HOME");
  if (!home) return Error("$HOME is not defined");
  return *home;
}

std::string temp_dir() { return env::get_or("TMPDIR", "/tmp"); }

Result<int> open_unnamed_temp() {
  const std::string dir = temp_dir();
  auto failed = [&dir](int err) {
    return Error("create a temporary file in " + dir + ": " + os_reason(err));
  };
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Only a file system without unnamed files (or a kernel before them)
  // falls back; any other refusal is the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(errno);
  std::string path = dir + "/.ruridez-evu-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  return fd;
}

}  // namespace rz::files
