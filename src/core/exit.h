#pragma once
// The one way the process ends: exit_process runs the end-of-run steps once
// (stop the spinner, undo the capture layers so captured output is written),
// flushes, and calls _exit (static destructors must not race live threads).
// Inside an MCP tool run it throws ExitRequest instead, which the tool handler
// turns into an error result.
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

// While alive on this thread, exit_process throws ExitRequest{status}.
class ExitAsThrow {
 public:
  ExitAsThrow();
  ~ExitAsThrow();
  ExitAsThrow(const ExitAsThrow&) = delete;
  ExitAsThrow& operator=(const ExitAsThrow&) = delete;
};

}  // namespace rz
