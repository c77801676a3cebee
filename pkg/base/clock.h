// Time points and the clock that hands them out. Code that reads "now" takes a Clock so tests and tools
// can fix the time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

using Time = std::chrono::system_clock::time_point;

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
  explicit ManualClock(Time t) : ns_(t.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(ns_.load(std::memory_order_relaxed))); }
  void Set(Time t) { ns_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<Time::duration>(d).count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<Time::duration::rep> ns_;
};

}  // namespace base
