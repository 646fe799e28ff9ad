#pragma once
// What a tree's commands need from the world besides their arguments: the
// clock, waiting, standard error and standard input. A tree holds one; tests
// replace any part, so polling and waiting commands run without real sleeps
// and prompts read scripted answers.
#include <chrono>
#include <functional>
#include <istream>
#include <string_view>

#include "core/output.h"

namespace rz {

struct Seams {
  using Clock = std::chrono::system_clock;

  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  errout::Sink err;
  // Prompts and standard-input payloads read from here; never null.
  std::istream* in = nullptr;
};

// The real world: the system clock, real sleeps, the process's standard
// error sink, std::cin.
Seams real_seams();

}  // namespace rz
