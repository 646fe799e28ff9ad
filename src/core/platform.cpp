/*
 * Reads the auth URL and the gateway from the environment, falling back to built-in defaults, and
 * counts the CPUs this process may run on.
 */
#include "core/platform.h"

#include <sched.h>

#include <thread>

#include "core/env.h"

namespace rz::platform {
std::string auth_url() { return env::get_or("TAVRI_AUTH_URL", kDefaultAuthUrl); }
std::string gateway() { return env::get_or("TAVRI_GATEWAY", kDefaultGateway); }

// Falls back to hardware_concurrency when the affinity mask cannot be read or is empty, and to 1
// when that reports 0.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace rz::platform
