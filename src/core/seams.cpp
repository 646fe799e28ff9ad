/*
 * Builds the real Seams: system clock, thread sleeps, errout::write as error sink, std::cin.
 */
#include "core/seams.h"

#include <iostream>
#include <thread>

namespace rz {

Seams real_seams() {
  Seams s;
  s.now = [] { return Seams::Clock::now(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.err = errout::write;
  s.in = &std::cin;
  return s;
}

}  // namespace rz
