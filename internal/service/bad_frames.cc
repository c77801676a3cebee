/*
 * Rate-limits by an interval start and a count of held frames.
 */
#include "internal/service/bad_frames.h"

namespace service {

bool BadFrameLog::admit(Clock::time_point now) {
  if (start_ && now - *start_ < interval_) {
    ++held_;
    return false;
  }
  start_ = now;
  return true;
}

uint64_t BadFrameLog::due(Clock::time_point now) {
  // A non-zero held_ implies start_ is set: admit() counts only within an interval.
  if (held_ == 0 || now - *start_ < interval_) return 0;
  start_.reset();
  return take();
}

uint64_t BadFrameLog::take() {
  const uint64_t n = held_;
  held_ = 0;
  return n;
}

}  // namespace service
