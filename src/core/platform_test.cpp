#include "core/platform.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

namespace rz::platform {
namespace {

// The count follows the affinity mask (what `taskset -c 0-1` leaves a
// process), not the machine's CPU count.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  EXPECT_EQ(usable_cpus(), allowed.size());

  for (size_t want : {size_t{1}, size_t{2}}) {
    if (allowed.size() < want) continue;
    SCOPED_TRACE(want);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &narrow);
    ASSERT_EQ(sched_setaffinity(0, sizeof(narrow), &narrow), 0);
    EXPECT_EQ(usable_cpus(), want);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

}  // namespace
}  // namespace rz::platform
