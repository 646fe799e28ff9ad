#pragma once
// Detached threads that take none of the process's signals and whose
// failure to start is an answer, not an exception: the stoppable writer's
// cutter and the trust store's reader run on them.

#include <chrono>

namespace rz::core {

// How long a thread, or what it keeps for reuse (buffers), may sit idle
// before it goes back to the system: long enough to span the gaps within a
// burst of work, short enough that a process returns to its idle figure
// soon after.
inline constexpr std::chrono::seconds kIdleLinger{3};

// Starts `run(arg)` on a detached thread that takes none of the process's
// signals (they stay with the threads that handle them). False where no
// thread can be had; the caller then does the work some other way.
bool start_detached(void* (*run)(void*), void* arg);

}  // namespace rz::core
