#pragma once
// The process-wide standard output. Everything a command prints to standard
// output goes through here (std::cout is routed in by init()). Capture layers
// are buffers pushed on a stack; popping a layer passes its bytes through the
// layer's transform and writes the result into the layer below. The bottom is
// the real standard output, saved at start-up. All functions are thread-safe.
#include <functional>
#include <string>
#include <string_view>

namespace rz::out {

using Transform = std::function<std::string(std::string)>;

// Writes one piece into the layer below a popped layer (or the real standard
// output) at once.
using PieceWriter = std::function<void(std::string_view piece)>;
// A transform that hands its result on in pieces through `below`, so a large
// result is never held whole.
using StreamTransform = std::function<void(std::string capture, const PieceWriter& below)>;

// Makes sure descriptors 0-2 are open (on /dev/null when they were closed),
// saves a duplicate of the real standard output and routes std::cout into the
// stack. Call once, first thing in main. Idempotent.
void init();

// Writes to the top of the stack (the innermost capture, or the real
// standard output when nothing is captured).
void write(std::string_view bytes);

// Pushes a capture layer. Returns the new depth.
size_t push(Transform transform = nullptr);

// Passes whole lines of a live layer on through `below`: `lines` ends with a
// newline, unless `end` is set (the layer is being popped: what is left),
// one line outgrew what a layer holds back (1 MiB) or pass_open_line sent
// a line still open.
using LineTransform = std::function<void(std::string_view lines, bool end, const PieceWriter& below)>;

// Pushes a capture layer whose transform streams. Returns the new depth.
// With `lines`, the layer can go live (go_live).
size_t push_streaming(StreamTransform transform, LineTransform lines = nullptr);

// Makes the innermost layer live, for a command that follows a stream: from
// now until it is popped, each whole line written into it passes its line
// transform at once (and so does what it held), instead of the whole
// capture passing its transform when it is popped; a partial line waits for
// its end. Before a live layer writes to the real standard output the
// before-real-write hook runs. True when what is written from now on
// reaches the real standard output as it comes (the layer went live, or
// nothing is captured); false when the innermost layer holds what it gets
// (no line transform: an MCP tool run's capture), which then stays as it is.
bool go_live();

// Passes on what the live innermost layer holds, a line still open too:
// for a stream that ended mid-line, so that what it gave shows before what
// is written to standard error next. Does nothing when that layer is not
// live or holds nothing.
void pass_open_line();

// Runs (null: nothing) after a write to the real standard output found its
// reader gone (EPIPE), outside the stack's lock and not while a layer is
// being popped. A command that follows a stream ends there.
void set_on_reader_gone(std::function<void()> hook);

// Pops the innermost layer: its bytes go through its transform and are written
// into the layer below. Does nothing when no layer is pushed.
void pop();

// Pops the innermost layer and returns its bytes untransformed.
std::string pop_raw();

// Pops layers (through their transforms) until `depth` remain.
void unwind_to(size_t depth);

size_t depth();

// Writes straight to the real standard output, bypassing every layer.
//
// Every write to the real standard output (this one, and a write() with
// nothing captured) goes through io::write_output: after a stop signal a
// reader that takes nothing is given up on, and the rest of the bytes are
// dropped.
void write_real(std::string_view bytes);

// As write_real, but with `halt` in place of the process's stop: after it
// becomes readable, a reader that takes nothing for the process's idle limit
// is given up on (see io::write_output_unless). False when it gave up,
// perhaps part-way.
bool write_real_unless(std::string_view bytes, int halt);

// Runs before every write_real() that reaches the real standard output
// (null: nothing). The shell stops its spinner there, so a line written
// straight to the terminal never interleaves with a spinner frame.
void set_before_real_write(std::function<void()> hook);

// While on, write_real() writes into the innermost capture layer instead
// (when one is pushed). The MCP server turns it on for the length of a tool
// run, so that texts meant for the real standard output (coloured status
// lines) land in the run's capture instead of the protocol stream.
void set_real_writes_captured(bool on);

// The descriptor of the real standard output saved by init().
int real_stdout_fd();

// The errno of the first write to the real standard output that failed, or
// 0 when every write succeeded or was given up after a stop.
int real_write_error();

// Flushes std::cout into the stack (std::cout is line-buffered into it).
void flush();

}  // namespace rz::out

// The process-wide standard error. Everything the program prints there
// (error lines, warnings, help and usage) goes through write(), so a test or
// a caller can take it over with set_sink(). Thread-safe.
namespace rz::errout {

using Sink = std::function<void(std::string_view)>;

// Hands `bytes` to the current sink (by default the real standard error,
// descriptor 2, through io::write_output; a failed write is ignored, there is
// nowhere left to report it).
void write(std::string_view bytes);

// Installs `sink` (null: the real standard error) and returns the one it
// replaces, for the caller to put back.
Sink set_sink(Sink sink);

}  // namespace rz::errout
