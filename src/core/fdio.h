#pragma once
// Raw writes to a descriptor: the stoppable writer for every text that leaves
// the process (the real standard output, standard error, the spinner, the MCP
// server's replies), and write_all for descriptors that never wait for a
// reader (files written in one go; write_file_atomic keeps a loop of its own
// for its temporary file).
//
// The stoppable writer waits for a slow reader as long as it takes, until its
// halt; from then on it waits only while the reader keeps taking bytes, so
// that a stop is never held up by a reader that takes nothing for the idle
// limit. It changes no flag of the descriptor, whose description other
// processes share (the shell's terminal is never left non-blocking).
#include <chrono>
#include <string_view>

namespace rz::io {

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. Returns
// 0, or the errno of the write that failed (callers that have nowhere left to
// report it ignore it).
int write_all(int fd, std::string_view bytes);

// When a stoppable write stops waiting: `fd` becomes readable at the stop and
// stays readable; from then on a reader that takes nothing for `idle` (the
// idle limit) is given up on.
struct Halt {
  int fd = -1;  // -1: never
  std::chrono::milliseconds idle{2000};
};

// As write_all, but while a pipe, socket or terminal cannot take more it
// waits on the output itself (and on the halt), never on a clock; after the
// halt it goes on while the reader takes bytes, and returns ECANCELED, part
// of `bytes` perhaps written, once the output has taken nothing for
// halt.idle. A reader that drains the output after the halt therefore gets
// all of `bytes`; a terminal suspended with Ctrl-S costs no busy loop.
//
// How an output is written is learned from its kind: a pipe or socket in one
// call that takes what fits, a terminal through a non-blocking description
// of its own, a file or the null device plainly, and what else may wait for
// a reader (a terminal that cannot be opened anew: another user's, or /proc
// not mounted) with plain writes that a timer of the calling thread cuts
// short every 250 ms at most to look at the halt (a real-time signal whose
// handler does nothing, sent only while such a write is under way). Here
// the way is learned anew on every call; write_output learns it once per
// output.
int write_all_unless(int fd, std::string_view bytes, const Halt& halt);

// The process's own stop (set by handle_stop_signals, see core/exit.h):
// fd -1 until then. Thread-safe.
Halt process_halt();
void set_process_halt(const Halt& halt);

// write_all_unless with the process's halt, for the process's own outputs
// (descriptors below 64; a larger one is written as by write_all_unless).
// Each output's way is learned at its first write and kept: an output does
// not change its kind during a run, so a write to a file, a pipe or a
// terminal with room is one system call. Once a write to `fd` was given up,
// later ones give up as soon as `fd` cannot take more, so a reader that
// takes nothing holds the end up for one idle limit, not one per write.
// Thread-safe.
int write_output(int fd, std::string_view bytes);

// As write_output with `halt_fd` in place of the process's halt (and the
// process's idle limit).
int write_output_unless(int fd, std::string_view bytes, int halt_fd);

// Forgets what write_output learned of `fd`, for a caller that has made `fd`
// name another file (dup2). No write to `fd` may be under way.
void forget_output(int fd);

}  // namespace rz::io
