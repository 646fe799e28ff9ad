#pragma once
// The stoppable writer's cut writes (see fdio.h): plain writes that may
// block on their reader, interrupted by a thread of the process's own once
// they have lasted their time. For fdio.cpp alone.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace rz::io::cutter {

// The steady clock in nanoseconds: the clock of every cut.
int64_t now_ns();
inline constexpr int64_t kNever = INT64_MAX;

// How often a writer waiting in a cut write looks at its halt (and the idle
// clock after it), and how often the cutter looks for writes while they come.
inline constexpr std::chrono::milliseconds kLook{250};

// A writing thread's place with the cutter.
struct Slot;

// This thread's place, taken at its first cut write (the first one of the
// process starts the cutter); nullptr where no cutter is to be had (no
// thread to spare) or every place is taken: the caller then writes without
// one.
Slot* this_thread_slot();

// write(2) on `fd`, interrupted from `cut_at` on (steady clock, ns; kNever:
// never): it returns what it wrote by then, or fails with EINTR.
ssize_t cut_write(Slot& s, int fd, std::string_view bytes, int64_t cut_at);

}  // namespace rz::io::cutter
