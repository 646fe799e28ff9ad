#pragma once
// The one way the process ends: exit_process runs the end-of-run steps once
// (stop the spinner, undo the capture layers so captured output is written),
// flushes, removes the temporary files of writes still under way (a write
// that did not finish leaves no half-written file behind) and calls _exit
// (static destructors must not race live threads). Inside an MCP tool run it
// throws ExitRequest instead, which the tool handler turns into an error
// result.
//
// Only one thread ends the process: a thread that calls exit_process while
// another one is ending it waits for that end.
//
// The stop: the first SIGINT or SIGTERM raises the process's halt
// (io::process_halt) and runs the same end on a thread of its own, with the
// status 128 + the signal (while a StopLeftToCaller lives, its owner ends the
// process instead). From the halt on, every write to the process's outputs
// (standard output, standard error, the spinner, the MCP server's replies)
// goes on while its reader takes bytes, however slowly, and is given up on
// once that reader has taken nothing for the idle limit, two seconds
// (RZ_STOP_IDLE_LIMIT_MS, for tests); an output given up on is not waited
// for again, through any descriptor that names it. So the end writes what
// was captured to a reader that drains it and ends in bounded time
// otherwise, on every kind of output: writes that
// wait in the kernel are interrupted by the process's cutter thread with
// SIGURG, whose handler is installed for the whole process (core/fdio.h). A
// signal that comes while the end runs (the command's own end included)
// ends the process at once, leaving no temporary file either. A signal that
// comes just before the command's own end still names the status.
#include <functional>
#include <string>

namespace rz {

struct ExitRequest {
  int status;
};

// Registers the end-of-run steps (replaces earlier ones). They run at most
// once, at the first exit_process or run_end_of_run_steps.
void set_end_of_run_steps(std::function<void()> steps);
void run_end_of_run_steps();

[[noreturn]] void exit_process(int status);

// From here on SIGINT and SIGTERM stop the process as described above. A
// signal that was ignored when this is called (nohup, a background job of a
// script) stays ignored. Call from the main thread, before anything that
// writes a document (a stop then removes its temporary copy); a later call
// does nothing (the MCP server calls it for a tree run without the
// program's entry, as the in-process tests run it). The end-of-run steps may
// be set later, and a stop before that ends without them. When the watcher
// cannot be started, the signals keep their action.
void handle_stop_signals();

// Puts back the actions SIGINT and SIGTERM had before handle_stop_signals,
// for a process that has nothing to write and must end by the signal itself
// (a mount daemon that its unmount interrupts).
void restore_stop_signals();

// While alive (the MCP server serving), a stop signal raises the halt as
// ever but leaves the end to the caller, which watches io::process_halt().fd
// and ends the process itself: exit_process then keeps the caller's status
// (the server ends with 0). A second signal still ends the process at once
// with 128 + the signal. Needs handle_stop_signals; one at a time.
class StopLeftToCaller {
 public:
  StopLeftToCaller();
  ~StopLeftToCaller();
  StopLeftToCaller(const StopLeftToCaller&) = delete;
  StopLeftToCaller& operator=(const StopLeftToCaller&) = delete;
};

// While alive on this thread, exit_process throws ExitRequest{status}.
class ExitAsThrow {
 public:
  ExitAsThrow();
  ~ExitAsThrow();
  ExitAsThrow(const ExitAsThrow&) = delete;
  ExitAsThrow& operator=(const ExitAsThrow&) = delete;
};

}  // namespace rz
