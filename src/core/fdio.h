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
// limit, on any kind of output. It changes no flag of the descriptor, whose
// description other processes share (the shell's terminal is never left
// non-blocking).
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
inline constexpr std::chrono::milliseconds kDefaultIdle{2000};
struct Halt {
  int fd = -1;  // -1: never
  std::chrono::milliseconds idle = kDefaultIdle;
};

// As write_all, but while a pipe, socket or terminal cannot take more it
// waits for it (and for the halt); after the halt it goes on while the
// reader takes bytes, and returns ECANCELED, part of `bytes` perhaps
// written, once the output has taken nothing for halt.idle. A reader that
// drains the output after the halt therefore gets all of `bytes`.
//
// How an output is written is learned from its kind:
// - a pipe or socket: in one call that takes what fits, waiting in poll on
//   the output itself;
// - a terminal: through a non-blocking description of our own, waiting in
//   poll; where that finds no room, the next write queues for the terminal
//   on the shared description as a blocking write does, in turn with the
//   terminal's other writers, as a cut write (below), before the halt and
//   after it (except while bytes await a sign of a reader, below, and once
//   the idle limit has passed, when no room means the terminal is given
//   up on);
// - a file or the null device: plainly;
// - what else may wait for a reader (a terminal that cannot be opened anew:
//   another user's, or /proc not mounted; a pseudo-terminal's master side):
//   with cut writes.
// A cut write is a plain write that the cutter, one thread of the process's
// own started at its first cut write, interrupts with SIGURG (whose
// process-wide handler, installed with the cutter, only notes it) once the
// write has lasted its time, so that the halt is looked at while it has not
// come and the idle clock after it: 250 ms before the halt; after it 250 ms,
// or 10 ms where a look at a terminal has just shown room (the write takes
// that room at once, and the look that follows waits in poll), or the rest
// of the idle limit if that is sooner. A write with no halt is never cut.
// The cutter sends the signal again every 20 ms until the write has
// returned, so a writer held up before its write starts is cut all the
// same, and it needs no room in the signal queue and no timer. Where no
// thread can be started, a cut write is replaced by a write of what poll's
// room is sure to take once it shows room: PIPE_BUF bytes to a pipe, one
// byte to a terminal (slow, but never stuck).
//
// After the halt, bytes a pipe or socket takes start the idle clock again:
// room in them is made by their reader alone. A terminal (either side of a
// pseudo-terminal, by any way) takes bytes nobody reads: a Linux
// pseudo-terminal has been measured to take 11.5 to 20 KiB so, by the sizes
// of the writes and the terminal's settings. Once it is found full, the
// kernel still moves up to 4 KiB from its buffer into its line discipline's
// read buffer some time later, without waking a waiter, and a write takes
// the room that frees; it moves nothing more until a reader reads (a read
// restarts that work). So bytes a terminal takes start the clock again only
// with a sign that a reader took some:
// - room announced: a wait in poll, after a look that found no room, woken
//   by room before it ran out (the kernel wakes a terminal's writers only as
//   a reader empties it, or as output stopped with Ctrl-S resumes);
// - more than 8 KiB taken since the terminal was first found full after the
//   halt (a write took nothing, a cut write was cut, or a look found no
//   room): the kernel's own move is bounded by the read buffer it fills and
//   the buffers that frees (Linux has been seen to let 3,584 bytes through
//   so after large writes, 7,055 after writes of random sizes, which free
//   buffers they filled in part), so from then on every byte taken is a
//   reader's and a sign;
// - any byte taken once the terminal was found full for 200 ms with nothing
//   taken meanwhile: the kernel's own move is done by work that the write
//   which filled the terminal queued, which runs within moments (a reader
//   taking 4 KiB a second frees no more at a time than that move, and its
//   reads wake a waiter before the room is there);
// - more bytes since the clock started than a terminal's kernel buffers hold
//   (32 KiB): a reader that takes faster than we write never lets it fill.
// A reader that takes a little at a time (1 KiB every 100 ms, a serial
// console) frees room without a word, which only a look finds: after the
// halt a terminal is looked at before each write where the write could
// block, a wait for room on it looks again after 250 ms at most, and no
// write queues while bytes taken await a sign or once the idle limit has
// passed. Those looks, the cuts, and the pause after room that was shown but
// not found (which doubles from 1 ms to 64 ms) are the only waits on a
// clock; every other wait is in poll on the output and the halt. Here the
// way is learned anew on every call, and so is what the call sees of the
// reader; write_output keeps both per output.
int write_all_unless(int fd, std::string_view bytes, const Halt& halt);

// The process's own stop (set by handle_stop_signals, see core/exit.h):
// fd -1 until then. Thread-safe.
Halt process_halt();
void set_process_halt(const Halt& halt);
// Says the process's halt has been raised, so that a write to the process's
// outputs knows it without looking. Async-signal-safe: the stop signal's
// handler calls it.
void mark_process_halt_raised();

// write_all_unless with the process's halt, for the process's own outputs
// (descriptors below 64; a larger one is written as by write_all_unless).
// Each output's way is learned at its first write and kept: an output does
// not change its kind during a run, so a write to a file, a pipe or a
// terminal with room is one system call. What the writes saw of the reader
// after the halt is kept too, so that an output written in many small pieces
// gets one idle limit, as one written in one go. Once a write to an output
// was given up, bytes of it dropped, nothing more is written to it: later
// writes, through `fd` or any other descriptor that names the same terminal
// (/dev/tty included, for the terminal it stands for) or file, and the rest
// of writes to it under way on other threads, return ECANCELED at once. So
// what an output shows is a prefix of what was written to it, and a reader
// that takes nothing holds the end up for one idle limit, not one per write
// or per descriptor. Thread-safe.
int write_output(int fd, std::string_view bytes);

// As write_output with `halt_fd` in place of the process's halt (and the
// process's idle limit).
int write_output_unless(int fd, std::string_view bytes, int halt_fd);

// Forgets what write_output learned of `fd`, for a caller that has made `fd`
// name another file (dup2). No write to `fd` may be under way.
void forget_output(int fd);

}  // namespace rz::io
