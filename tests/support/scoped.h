#pragma once
// RAII helpers for tests: a temporary directory removed with everything in
// it, an environment variable set (or removed) for one scope, and a working
// directory changed for one scope. None of them is thread-safe: use them on
// the test's main thread, before starting threads that read the environment.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rz::test {

// A fresh directory under $TMPDIR (else /tmp), removed recursively when the
// object dies. Aborts the test process when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "rz-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string file(std::string_view relative) const;
  // Writes `data` to file(relative), making parent directories; returns the
  // full path. Aborts on failure.
  std::string write(std::string_view relative, std::string_view data, unsigned mode = 0644) const;

 private:
  std::string path_;
};

// Sets (value) or removes (nullopt) an environment variable; restores the
// previous state when the object dies.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory; changes back when the object dies.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// Waits until at least `count` open descriptors, of any process this one
// may look into (its own included), refer to the file at `path`; false when
// `limit` passed first. Tells a test that a child or a thread has reached a
// file it waits on, such as a lock.
bool await_open_descriptors(const std::string& path, size_t count, std::chrono::milliseconds limit);

// Removes ANSI escape sequences (CSI ... final byte) from `text`, so a test
// can compare what a person would read.
std::string strip_ansi(std::string_view text);

}  // namespace rz::test
