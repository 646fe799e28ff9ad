#include "core/platform.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace rz::platform {
namespace {

// The affinity mask counts, not the machine: a process pinned by taskset
// or a cpuset must not size its pools for CPUs it cannot use.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  // Narrowed on a thread of its own, to leave the test's mask alone.
  std::thread([&all] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cpus(), 1u);
  }).join();
}

}  // namespace
}  // namespace rz::platform
