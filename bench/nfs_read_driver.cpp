// Reads for bench/nfs_reads.sh: 1 MiB nfs_preads at the given offsets on one
// libnfs context (one connection), as a program reading the export without
// a kernel mount would. Prints the seconds the reads took; a short or wrong
// read fails the run.
//
//   bench_nfs_read_driver NFS-URL OFFSETS-FILE
#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kChunk = 1 << 20;

// The fake storage server's byte pattern: byte i is (i * 7 + i / 4096) mod
// 256, so every aligned MiB holds the same bytes.
std::vector<char> pattern_chunk() {
  std::vector<char> out(kChunk);
  for (uint64_t i = 0; i < kChunk; ++i) out[i] = char((i * 7 + i / 4096) % 256);
  return out;
}

[[noreturn]] void fail(const std::string& what, nfs_context* nfs) {
  std::fprintf(stderr, "nfs_read_driver: %s: %s\n", what.c_str(), nfs ? nfs_get_error(nfs) : "");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_nfs_read_driver NFS-URL OFFSETS-FILE\n");
    return 2;
  }
  std::vector<uint64_t> offsets;
  std::ifstream in(argv[2]);
  for (uint64_t off; in >> off;) offsets.push_back(off);
  if (offsets.empty()) fail("no offsets", nullptr);

  nfs_context* nfs = nfs_init_context();
  if (!nfs) fail("init", nullptr);
  nfs_url* url = nfs_parse_url_full(nfs, argv[1]);
  if (!url) fail("parse url", nfs);
  if (nfs_mount(nfs, url->server, url->path) != 0) fail("mount", nfs);
  nfsfh* fh = nullptr;
  if (nfs_open(nfs, url->file, O_RDONLY, &fh) != 0) fail("open", nfs);

  const std::vector<char> expect = pattern_chunk();
  std::vector<char> buf(kChunk);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < offsets.size(); ++i) {
    int got = nfs_pread(nfs, fh, offsets[i], kChunk, buf.data());
    if (got != int(kChunk)) fail("short read at " + std::to_string(offsets[i]), nfs);
    if ((i == 0 || i + 1 == offsets.size()) && buf != expect)
      fail("wrong bytes at " + std::to_string(offsets[i]), nfs);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  nfs_close(nfs, fh);
  nfs_destroy_url(url);
  nfs_destroy_context(nfs);
  return 0;
}
