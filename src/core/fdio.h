#pragma once
// Raw writes to a descriptor, for the texts that leave the process (the real
// standard output, standard error, the spinner, the MCP server's replies)
// and the few files written in one go.
//
// write_all may wait for ever on a reader that stopped reading; it is for
// files. Everything the process writes to its own outputs goes through the
// stoppable writer (write_all_unless, usually as write_output): it waits for
// a slow reader as long as it takes, until its halt; from then on it waits
// only while the reader keeps taking bytes, so that a stop is never held up
// by a reader that takes nothing.
#include <chrono>
#include <string_view>

namespace rz::io {

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. Returns
// 0, or the errno of the write that failed (callers that have nowhere left to
// report it ignore it).
int write_all(int fd, std::string_view bytes);

// When a stoppable write stops waiting: `fd` becomes readable at the stop and
// stays readable; from then on a reader that takes nothing for `idle` is
// given up on.
struct Halt {
  int fd = -1;  // -1: never
  std::chrono::milliseconds idle{2000};
};

// As write_all, but while a pipe, socket or terminal cannot take more it
// waits only until the halt, and after it only while the reader keeps taking
// bytes: once `fd` has taken nothing for halt.idle it returns ECANCELED,
// part of `bytes` perhaps written. A reader that drains the output after the
// halt therefore gets all of `bytes`. Changes no flag of `fd` (a terminal
// is written through a non-blocking description of its own, opened for the
// call); where the kernel allows it, a pipe or socket with room takes
// `bytes` in one call.
int write_all_unless(int fd, std::string_view bytes, const Halt& halt);

// The process's own stop (set by handle_stop_signals, see core/exit.h):
// fd -1 until then. Thread-safe.
Halt process_halt();
void set_process_halt(const Halt& halt);

// write_all_unless with the process's halt, for the process's own outputs.
// Once a write to `fd` was given up, later ones give up as soon as `fd`
// cannot take more, so a reader that takes nothing holds the end up for one
// idle limit, not one per write. Thread-safe.
int write_output(int fd, std::string_view bytes);

}  // namespace rz::io
