// RFC 3339 time stamps with fractional seconds, in the host's local zone, and their reading.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"

namespace base {

// "2024-03-01T08:30:00.12+08:00": local time, the fraction digits the time holds with trailing zeros
// dropped (none when the fraction is zero), "Z" for a zero offset. Thread-safe.
std::string FormatRFC3339Nano(Time t);
// "2024-03-01T08:30:00.120+08:00": the same with exactly three fraction digits (milliseconds).
std::string FormatRFC3339Millis(Time t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" accepted too).
// Error: "无效的 RFC 3339 时间 '%s'".
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace base
