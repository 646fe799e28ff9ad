#pragma once
// The one way the process ends: exit_process runs the end-of-run steps once
// (stop the spinner, undo the capture layers so captured output is written),
// flushes, and calls _exit (static destructors must not race live threads).
// Inside an MCP tool run it throws ExitRequest instead, which the tool handler
// turns into an error result.
//
// Only one thread ends the process: a thread that calls exit_process while
// another one is ending it waits for that end.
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

// From here on SIGINT and SIGTERM end the process like any other end: a
// watcher thread runs exit_process(128 + signal), so the end-of-run steps run
// and what was captured so far is written. A second signal while that runs
// ends the process at once with _exit(128 + that signal). A signal that was
// ignored when this is called (nohup, a background job of a script) stays
// ignored. Call once, from the main thread, after the end-of-run steps are
// set; when the watcher cannot be started, the signals keep their action.
void handle_stop_signals();

// Puts back the actions SIGINT and SIGTERM had before handle_stop_signals,
// for a process that has nothing to write and must end by the signal itself
// (a mount daemon that its unmount interrupts).
void restore_stop_signals();

// While alive on this thread, exit_process throws ExitRequest{status}.
class ExitAsThrow {
 public:
  ExitAsThrow();
  ~ExitAsThrow();
  ExitAsThrow(const ExitAsThrow&) = delete;
  ExitAsThrow& operator=(const ExitAsThrow&) = delete;
};

}  // namespace rz
