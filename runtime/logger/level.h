// Log levels: the configured numbers 0..5 and the severities they select.
#pragma once

#include <cstdint>
#include <string_view>

namespace logger {

// Ordered: a line is written when its severity is at least the selected one.
enum class Severity : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// 0, 1, 2 → error; 3 → warning; 4 → information; 5 → debug; anything else → information.
constexpr Severity SeverityOfLevel(int64_t level) {
  switch (level) {
    case 0:
    case 1:
    case 2: return Severity::kError;
    case 3: return Severity::kWarn;
    case 5: return Severity::kDebug;
    default: return Severity::kInfo;
  }
}

// "DEBUG", "INFO", "WARN", "ERROR".
constexpr std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kDebug: return "DEBUG";
    case Severity::kInfo: return "INFO";
    case Severity::kWarn: return "WARN";
    case Severity::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace logger
