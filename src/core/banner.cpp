#include "core/banner.h"

#include <string>

#include "core/output.h"

namespace rz {

void print_banner(std::string_view art) {
  std::string block = "\x1b[38;5;18m";
  block.append(art).append("\x1b[0m\n\n");
  // One write so the block is not interleaved with the spinner's frames.
  errout::write(block);
}

}  // namespace rz
