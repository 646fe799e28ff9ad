#pragma once
// Raw writes to a descriptor, for the few texts that go around the output
// stack (the spinner, the real standard output, the default standard-error
// sink).
#include <string_view>

namespace rz::io {

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. Returns
// 0, or the errno of the write that failed (callers that have nowhere left to
// report it ignore it).
int write_all(int fd, std::string_view bytes);

// As write_all, but while a pipe, socket or terminal cannot take more it
// waits only until `halt` becomes readable, and then returns ECANCELED with
// part of `bytes` perhaps written: a reader that stopped reading cannot hold
// the writer past a stop. Changes no flag of `fd`.
int write_all_unless(int fd, std::string_view bytes, int halt);

}  // namespace rz::io
