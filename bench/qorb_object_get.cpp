// Streams one whole object through the storage object path into a file
// (/dev/null for a throughput run) and prints the bytes received.
//   bench_qorb_object_get <endpoint> <bucket> <key> <out-path>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "qorb/object_io.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <endpoint> <bucket> <key> <out-path>\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[4]);
    return 1;
  }
  auto write_all = [fd](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto r = rz::qorb::get_object({argv[1], "", ""}, argv[2], argv[3], std::nullopt, write_all);
  ::close(fd);
  if (!r || r->status != 200) {
    std::fprintf(stderr, "get failed: %s\n",
                 r ? ("HTTP " + std::to_string(r->status)).c_str() : r.error().text().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(r->bytes));
  return 0;
}
