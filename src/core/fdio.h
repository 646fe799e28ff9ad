#pragma once
// Raw writes to a descriptor, for the few texts that go around the output
// stack (standard error, the spinner, the real standard output).
#include <string_view>

namespace rz::io {

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes; other
// errors are ignored (there is nowhere left to report them).
void write_all(int fd, std::string_view bytes);

inline void write_stderr(std::string_view text) { write_all(2, text); }

}  // namespace rz::io
