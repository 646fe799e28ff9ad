#pragma once
// Raw writes to a descriptor, for the few texts that go around the output
// stack (standard error, the spinner, the real standard output).
#include <string_view>

namespace rz::io {

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. Returns
// 0, or the errno of the write that failed (callers that have nowhere left to
// report it ignore it).
int write_all(int fd, std::string_view bytes);

inline void write_stderr(std::string_view text) { write_all(2, text); }

}  // namespace rz::io
