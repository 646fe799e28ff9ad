#include "core/platform.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "core/env.h"

namespace rz::platform {
std::string auth_url() { return env::get_or("TAVRI_AUTH_URL", kDefaultAuthUrl); }
std::string gateway() { return env::get_or("TAVRI_GATEWAY", kDefaultGateway); }

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    // Refused when the mask is wider than cpu_set_t (over 1024 CPUs).
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace rz::platform
