// For tests: runs code in a chosen time zone and puts the process's zone back afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace base::testing {

// Sets TZ for the lifetime of the object and restores it (or its absence) afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    saved_ = old ? old : "";
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace base::testing
