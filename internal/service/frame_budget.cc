#include "internal/service/frame_budget.h"

#include <algorithm>

namespace service {

namespace {
// Tokens a throttled connection waits for before it reads again: one wake-up per batch, not per frame.
constexpr int64_t kResumeBatch = 32;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

std::chrono::nanoseconds FrameBudget::refill(Clock::time_point now) {
  if (rate_ == 0) return std::chrono::nanoseconds(0);
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - refilled_).count();
  // The time it takes to earn a full bucket: below it the products stay within 64 bits (burst and rate are
  // 32-bit), at or above it the bucket is full.
  const int64_t fillTime = static_cast<int64_t>(burst_) * kNanosPerSecond / rate_;
  if (elapsed >= fillTime) {
    tokens_ = burst_;
    refilled_ = now;  // a full bucket earns nothing more while it waits
  } else if (elapsed > 0) {
    // Whole tokens earned; the time of a partial token is kept for the next refill.
    const int64_t earned = elapsed * rate_ / kNanosPerSecond;
    if (earned > 0) {
      tokens_ = static_cast<uint32_t>(std::min<int64_t>(burst_, tokens_ + earned));
      refilled_ += std::chrono::nanoseconds(earned * kNanosPerSecond / rate_);
    }
  }
  if (tokens_ > 0) return std::chrono::nanoseconds(0);
  const int64_t batch = std::min<int64_t>(kResumeBatch, burst_);
  const int64_t sinceRefill = std::chrono::duration_cast<std::chrono::nanoseconds>(now - refilled_).count();
  const int64_t needed = (batch * kNanosPerSecond + rate_ - 1) / rate_;
  return std::chrono::nanoseconds(std::max<int64_t>(1, needed - sinceRefill));
}

}  // namespace service
