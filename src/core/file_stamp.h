#pragma once
// Telling whether a file changed since it was read, without reading it: for
// readers that keep what they made of a file (settings documents, trust
// stores) in a process that lives long.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace rz::files {

// What tells one version of a file from another: an edit changes the size
// or the times, a replacement (a rename over it) the inode. Times to the
// nanosecond; the change time cannot be set back.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of what `path` leads to (symbolic links followed); nullopt when
// it cannot be stat'ed.
std::optional<Stamp> stamp_of(const std::string& path);

// True when the file changed so shortly before now that another change in
// the same tick of the file system's clock could leave the same stamp: what
// was read from it must be read again next time.
bool changed_lately(const Stamp& stamp);

// Counts the files this process writes with write_file_atomic, once when a
// write starts and once when it ends: a reader that keeps what it read
// takes the count before reading and sees its own writes by the count.
uint64_t write_count();

// Counts one write for the length of its life (write_file_atomic's).
class CountedWrite {
 public:
  CountedWrite();
  ~CountedWrite();
  CountedWrite(const CountedWrite&) = delete;
  CountedWrite& operator=(const CountedWrite&) = delete;
};

// What a reader made of files, by key (the path, and whatever else the
// value depends on), kept while the file stays unchanged: the same stamp,
// and no write of this process since. Values go in and out through `copy`,
// which must leave nothing shared (YAML nodes are handles). Thread-safe.
template <class T>
class KeptReads {
 public:
  using Copy = T (*)(const T&);
  explicit KeptReads(Copy copy) : copy_(copy) {}

  // A copy of the value kept under `key`, when it was made from the file as
  // `stamp` and `writes` (write_count()) describe it now.
  std::optional<T> find(const std::string& key, const Stamp& stamp, uint64_t writes) const {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end() || !(it->second.stamp == stamp) || it->second.writes != writes)
      return std::nullopt;
    return copy_(it->second.value);
  }

  // Keeps a copy of `value`, made from a read that began after `stamp` and
  // `writes` were taken (if the file changed in between, the next stamp
  // differs). Not kept when the file changed lately (changed_lately).
  void keep(const std::string& key, const Stamp& stamp, uint64_t writes, const T& value) {
    if (changed_lately(stamp)) return;
    T kept = copy_(value);
    std::lock_guard lock(mu_);
    by_key_.insert_or_assign(key, Entry{stamp, writes, std::move(kept)});
  }

 private:
  struct Entry {
    Stamp stamp;
    uint64_t writes;
    T value;
  };
  Copy copy_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_key_;
};

}  // namespace rz::files
