#include "pkg/base/cores.h"

#include <sched.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// A thread confined to some of the machine's CPUs (as a container's cpuset or taskset confines a process)
// counts only those.
TEST(UsableCoresTest, CountsTheCpusOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(UsableCores(), cpus.size());

  for (size_t keep : {size_t{1}, size_t{2}}) {
    if (keep > cpus.size()) break;
    SCOPED_TRACE(keep);
    size_t seen = 0;
    std::thread confined([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) seen = UsableCores();
    });
    confined.join();
    EXPECT_EQ(seen, keep);
  }
}

}  // namespace
}  // namespace base
