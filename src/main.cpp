#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "shell/entry.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

extern "C" char __data_start[], _end[];

namespace {

// Start-up touches most pages of the program's writable data and of the
// first heap, each at the cost of a page fault: on virtual machines a fault
// costs about ten times what mapping the same page costs within one
// madvise call. So both are mapped at once, before any other initialiser
// runs. Where the kernel cannot (before Linux 5.14), pages fault in as usual.
void populate(char* from, char* to) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

__attribute__((constructor(101))) void map_start_up_pages() {
  populate(__data_start, _end);
  void* volatile first = std::malloc(1);  // sets up the heap (volatile: kept)
  std::free(first);
  char* top = static_cast<char*>(::sbrk(0));
  populate(top - mallinfo2().arena, top);
}

// A fast stream's output layers take and give back a message's worth of
// memory for each message. With glibc's starting limits each give-back
// shrinks the heap and each take grows it again, so every byte of the
// stream costs a fresh page: twice the time of the stream itself. glibc
// raises those limits on its own once a large block is given back (gRPC's
// buffers do that); a stream read without gRPC never does, so they are set
// here, to what that rule gives for a 4 MiB block (a heap kept at most
// 8 MiB above what is in use).
void keep_heap_room() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  keep_heap_room();
  rz::shell::main(argc, argv);
}
