// Packages one directory the way `draft save --code <dir>` does and writes
// the archive to a file, for bench/packaging.sh.
//   bench_packaging <dir> <archive-out>
// Prints "<seconds> <archive bytes>" on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "furnel/packaging.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_packaging <dir> <archive-out>\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto archive = rz::furnel::tar_gz_directory(argv[1]);
  if (!archive) {
    std::fprintf(stderr, "bench_packaging: %s\n", archive.error().text().c_str());
    return 1;
  }
  int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const std::string& data = *archive;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return 1;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f %zu\n", took.count(), data.size());
  return 0;
}
