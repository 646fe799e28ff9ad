#pragma once
// Starting child processes: an argv array (never a shell), explicit standard
// streams, default signal dispositions in the child. Our own descriptors are
// all opened close-on-exec, so a child inherits only 0-2.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace rz::proc {

enum class Stream { Inherit, DevNull };

struct SpawnOptions {
  Stream in = Stream::Inherit;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // Fixed descriptors for the child's standard streams (-1: use the Stream
  // choice above).
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // Start in a new session so the child outlives us and gets no terminal
  // signals of ours.
  bool detach = false;
};

// Starts argv[0] (looked up on PATH) and returns its pid without waiting.
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for `pid` and returns its exit status (128+signal when killed).
Result<int> wait(pid_t pid);

}  // namespace rz::proc
