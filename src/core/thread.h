#pragma once
// Threads the process starts for itself and never joins.

namespace rz::core {

// Starts `run(arg)` on a detached thread that takes none of the process's
// signals (they stay with the threads that handle them). False where no
// thread can be had; the caller then does the work some other way.
bool start_detached(void* (*run)(void*), void* arg);

}  // namespace rz::core
