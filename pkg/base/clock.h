// Time points and the clock that hands them out. Code that reads "now" takes a Clock so tests and tools
// can fix the time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

// A point on the system clock with microsecond precision. Microseconds (not the clock's nanoseconds) keep
// every date a device can put in a frame time stamp, even far-off garbage ones, representable.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The host's wall clock. Thread-safe; lives for the whole process.
const Clock& SystemClock();

// A clock that reads a time it is given and moves only when told. Thread-safe.
// Serves tests and tools that replay a capture "as of" a given moment.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time t) : us_(t.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(us_.load(std::memory_order_relaxed))); }
  void Set(Time t) { us_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void Advance(Time::duration d) { us_.fetch_add(d.count(), std::memory_order_relaxed); }

 private:
  std::atomic<Time::duration::rep> us_;
};

}  // namespace base
