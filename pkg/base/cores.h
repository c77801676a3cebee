// The number of cores this process may run on: the CPUs of its affinity mask (a container's cpuset,
// `taskset`), else what the system reports, and at least 1. Thread pools sized by core count use it, so a
// process confined to two of a host's cores runs two I/O threads, not one per core of the host.
#pragma once

#include <sched.h>

#include <cstddef>
#include <thread>

namespace base {

inline size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace base
