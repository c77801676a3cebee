// The profiles and dumps the diagnostics server hands out, apart from HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pkg/base/result.h"

namespace diagnostics {

// A CPU profile (gperftools' legacy pprof format) of the whole process over `duration`; `wait` sleeps
// for the duration and returns early when the server stops. Errors: "cpu profiling not built in",
// "cpu profiling already in use", or the file error.
base::Result<std::string> CpuProfile(std::chrono::seconds duration,
                                     const std::function<void(std::chrono::seconds)>& wait);

// tcmalloc's current heap sample (pprof heap format). Error "heap profiling not built in".
base::Result<std::string> HeapProfile();

// The heap sample's period in bytes by default: one sample about every 512 KiB allocated.
inline constexpr int64_t kHeapSamplePeriod = 512 << 10;

// Turns tcmalloc's heap sampling on with one sample about every `periodBytes` allocated, so that the heap
// sample has data without TCMALLOC_SAMPLE_PARAMETER; that variable, when set, still decides. Call it
// first thing in main: threads started later sample from their first allocation, a thread already
// running after at most 16 MiB more of its own allocations. Returns the period in effect (0: sampling
// off, or not built in).
int64_t EnableHeapSampling(int64_t periodBytes = kHeapSamplePeriod);

// Hands the allocator's free memory back to the system: the calling thread's cache and every free page.
// For after work that leaves much garbage behind, such as a start; a no-op without tcmalloc.
void ReleaseFreeMemory();

// The program's arguments separated by NUL bytes.
std::string Cmdline();

// One line per thread of the process: "tid name state", state as /proc shows it (R, S, D, ...),
// after a header line with the thread count.
std::string ThreadDump();

}  // namespace diagnostics
