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
  // Look argv[0] up on PATH when it has no slash. Off: argv[0] is a path
  // (relative to the working directory when it has no slash), as a program
  // named by a setting must be.
  bool search_path = true;
  // "NAME=value" entries the child gets on top of our environment (a name
  // given here replaces ours).
  std::vector<std::string> env;
};

// Starts argv[0] (looked up on PATH) and returns its pid without waiting.
// A program that cannot be run (missing, a directory, no execute permission,
// not an executable format) is an error here, never a child that exits 127.
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// How a child ended: its exit status, or the signal that killed it.
struct Exit {
  int status = 0;  // the exit status; 0 when killed
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool killed() const { return signal != 0; }
};

// Waits for `pid` (retrying on EINTR) and tells how it ended.
Result<Exit> wait_exit(pid_t pid);

// Waits for `pid` and returns its exit status (128+signal when killed).
Result<int> wait(pid_t pid);

}  // namespace rz::proc
