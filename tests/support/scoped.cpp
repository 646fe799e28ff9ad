/*
 * Backs the test helpers: a temporary directory with file writing, scoped environment and
 * working-directory changes, whole-file reading, ANSI stripping, and a poll over /proc for open
 * descriptors. Set-up failures abort the process through die rather than throwing, and destructors
 * ignore or only print their errors. await_open_descriptors repeats stat and open_descriptors
 * until enough descriptors match by device and inode or the limit passes.
 */
#include "tests/support/scoped.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rz::test {
namespace fs = std::filesystem;

namespace {
// Aborting instead of throwing means it can be used from constructors; the whole test process
// ends.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}
}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of tmpl is
  // passed.
  if (!::mkdtemp(tmpl.data())) die("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; whatever cannot be removed stays
  // behind.
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::string TempDir::write(std::string_view relative, std::string_view data, unsigned mode) const {
  std::string p = file(relative);
  std::error_code ec;
  // Any error here is ignored; a missing parent then shows up as the open below failing.
  fs::create_directories(fs::path(p).parent_path(), ec);
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) die("cannot write " + p);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) die("cannot write " + p);
  }
  ::chmod(p.c_str(), mode);
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is recorded before the change; an unset variable leaves old_ empty, so the
  // destructor unsets it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  std::error_code ec;
  // If the current directory cannot be read, old_ stays empty and the destructor does not change
  // back.
  old_ = fs::current_path(ec).string();
  if (::chdir(dir.c_str()) != 0) die("chdir " + dir + " failed");
}

ScopedCwd::~ScopedCwd() {
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::perror("chdir back");
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      // Parameter and intermediate bytes, then one final byte.
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f) {
        ++j;
      }
      if (j < text.size()) {
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// Processes come and go while we look: whatever cannot be read is skipped.
size_t open_descriptors(const struct stat& file) {
  size_t count = 0;
  DIR* procs = ::opendir("/proc");
  // Without a readable /proc the count is 0, so a waiting caller runs until its limit.
  if (procs == nullptr) return 0;
  while (const dirent* proc = ::readdir(procs)) {
    const std::string pid = proc->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* fd = ::readdir(dir)) {
      struct stat st {};
      const std::string link = fds + "/" + fd->d_name;
      // Skips "." and ".."; stat follows each descriptor's link to its file, and a match needs
      // both device and inode to be equal.
      if (fd->d_name[0] != '.' && ::stat(link.c_str(), &st) == 0 && st.st_dev == file.st_dev &&
          st.st_ino == file.st_ino) {
        ++count;
      }
    }
    ::closedir(dir);
  }
  ::closedir(procs);
  return count;
}

}  // namespace

bool await_open_descriptors(const std::string& path, size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    struct stat file {};
    // The file is stat'ed again each round, so a file that appears after the call begins still
    // counts.
    if (::stat(path.c_str(), &file) == 0 && open_descriptors(file) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace rz::test
