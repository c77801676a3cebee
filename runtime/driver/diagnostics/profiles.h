// The profiles and dumps the diagnostics server hands out, apart from HTTP.
#pragma once

#include <chrono>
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

// The program's arguments separated by NUL bytes.
std::string Cmdline();

// One line per thread of the process: "tid name state", state as /proc shows it (R, S, D, ...),
// after a header line with the thread count.
std::string ThreadDump();

}  // namespace diagnostics
