#include "core/banner.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace rz {

void print_banner(std::string_view art) {
  std::string block = "\x1b[38;5;18m";
  block.append(art).append("\x1b[0m\n\n");
  // One write call per chunk so the block is not interleaved with the
  // spinner's frames, which are also written straight to descriptor 2.
  std::string_view rest = block;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace rz
