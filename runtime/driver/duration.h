// Durations as configuration texts write them: "1m30s", "300ms", "1.5h"; a bare number counts
// nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace driver {

// Reads an optionally signed sequence of decimal numbers (fractions allowed) each followed by a unit
// (ns, us, µs, ms, s, m, h), or a bare integer meaning nanoseconds. Errors:
// "time: invalid duration \"%s\"", "time: unknown unit \"%s\" in duration \"%s\"".
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The short text form: "0s", "5ns", "1.5µs", "300ms", "5s", "1m30s", "10m0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace driver
