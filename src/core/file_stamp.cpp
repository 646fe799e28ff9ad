#include "core/file_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace rz::files {
namespace {

std::atomic<uint64_t> g_write_count{0};

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<Stamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool changed_lately(const Stamp& stamp) {
  // File times advance by the kernel's clock tick (at most 10 ms) where the
  // file system keeps nanoseconds; times without any are taken to come from
  // one that keeps whole or even seconds.
  const bool whole_seconds = stamp.mtime_ns % 1'000'000'000 == 0 && stamp.ctime_ns % 1'000'000'000 == 0;
  const int64_t tick = whole_seconds ? 2'000'000'000 : 50'000'000;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - std::max(stamp.mtime_ns, stamp.ctime_ns) < tick;
}

uint64_t write_count() { return g_write_count.load(std::memory_order_acquire); }

CountedWrite::CountedWrite() { g_write_count.fetch_add(1, std::memory_order_acq_rel); }
CountedWrite::~CountedWrite() { g_write_count.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace rz::files
