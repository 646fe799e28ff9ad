// Repeats 1 MiB ranged GETs of one object through the storage object path,
// on kept-alive connections, and prints each round trip in microseconds.
//   bench_qorb_ranged_get <endpoint> <bucket> <key> <object-size> <count>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qorb/object_io.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <endpoint> <bucket> <key> <object-size> <count>\n", argv[0]);
    return 2;
  }
  const rz::qorb::ObjectAccess access{argv[1], "bench-token", ""};
  const uint64_t size = std::strtoull(argv[4], nullptr, 10);
  const int count = std::atoi(argv[5]);
  constexpr uint64_t kChunk = 1 << 20;
  std::vector<char> buffer(kChunk);
  for (int i = 0; i < count; ++i) {
    // Offsets step by one MiB and wrap modulo size − kChunk + 1, so each range ends inside the
    // object. With a 4 MiB object the modulus is 3145729, giving 0, 1 MiB, 2 MiB and 3 MiB, then
    // 1048575 for i = 4, so later reads leave MiB alignment.
    const uint64_t offset = (static_cast<uint64_t>(i) * kChunk) % (size - kChunk + 1);
    size_t filled = 0;
    // The clock spans the whole request, including the copies the callback makes into buffer.
    const auto start = std::chrono::steady_clock::now();
    auto r = rz::qorb::get_object(access, argv[2], argv[3], rz::qorb::ByteRange{offset, kChunk},
                                  [&](std::string_view chunk) {
                                    std::memcpy(buffer.data() + filled, chunk.data(), chunk.size());
                                    filled += chunk.size();
                                    return true;
                                  });
    const auto took = std::chrono::steady_clock::now() - start;
    // A ranged reply must be 206 and must fill exactly one MiB; anything else ends the run with
    // status 1.
    if (!r || r->status != 206 || filled != kChunk) {
      std::fprintf(stderr, "read %d failed: %s\n", i,
                   r ? std::to_string(r->status).c_str() : r.error().text().c_str());
      return 1;
    }
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  }
  return 0;
}
