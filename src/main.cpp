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

}  // namespace

int main(int argc, char** argv) { rz::shell::main(argc, argv); }
