// For tests: runs code in a chosen time zone and puts the process's zone back afterwards.
#pragma once

#include <cstdlib>
#include <string>

#include "pkg/base/timefmt.h"

namespace base::testing {

// Sets TZ for the lifetime of the object and restores it (or its absence) afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    saved_ = old ? old : "";
    SetTimeZone(tz);
  }
  ~ScopedTimeZone() { SetTimeZone(had_ ? saved_.c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace base::testing
