#pragma once
// Detached threads that take none of the process's signals and whose
// failure to start is an answer, not an exception: the stoppable writer's
// cutter and the trust store's reader run on them.

namespace rz::core {

// Starts `run(arg)` on a detached thread that takes none of the process's
// signals (they stay with the threads that handle them). False where no
// thread can be had; the caller then does the work some other way.
bool start_detached(void* (*run)(void*), void* arg);

}  // namespace rz::core
