#pragma once
// The external script validator, mervane-validate: where it is found and how
// one run of it goes. It parses, checks and formats script files; this
// program only passes it the files and shows what it says.
#include <string>
#include <vector>

#include "core/error.h"

namespace rz::mervane::validator {

// The validator's path, looked for in this order:
//   1. MERVANE_VALIDATE_BIN when non-empty: anything at that path counts;
//      otherwise "MERVANE_VALIDATE_BIN=\"<path>\" not found" and nothing
//      else is tried;
//   2. mervane-validate in the directory of the running program (links
//      resolved, so a link to the program does not count);
//   3. mervane-validate on PATH (an executable file, not a directory).
// Otherwise an error starting "mervane-validate not found.".
Result<std::string> find_binary();

// What one run of the validator gave.
struct Run {
  std::string out;  // all it wrote on standard output
  std::string err;  // all it wrote on standard error
  int code = 0;     // its exit status; -1 when a signal ended it
};

// Runs the program at `path` (never looked up on PATH) with `args`, standard
// input on /dev/null, environment and working directory inherited, and
// collects both output streams while it runs (so neither can fill its pipe
// and stall it). An error when it cannot be started or waited for.
Result<Run> run_validate(const std::string& path, const std::vector<std::string>& args);

}  // namespace rz::mervane::validator
