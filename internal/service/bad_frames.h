// BadFrameLog: the rate limit of one connection's log lines about frames it cannot use (unparseable,
// wrong checksum, undecodable data units). A device that sends nothing but garbage must not be able to
// flood the log, each line carrying the frame's bytes: the first bad frame of an interval is logged in
// full, the others of that interval are only counted, and their count is written as one summary line once
// the interval is over (at the connection's next read or bad frame) or when the connection ends. The
// metrics count every bad frame whatever is logged.
//
// Not thread-safe: used on the connection's strand only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace service {

inline constexpr std::chrono::seconds kBadFrameLogInterval{10};

class BadFrameLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BadFrameLog(Clock::duration interval = kBadFrameLogInterval) : interval_(interval) {}

  // A bad frame seen at `now`: true when it is the first of its interval and is to be logged in full,
  // false when it is only counted. Call due() first, so an earlier interval's count is reported before.
  bool admit(Clock::time_point now);
  // The count of bad frames not logged in an interval that is over at `now` (0: nothing to report);
  // once returned the count starts again and the next bad frame is logged in full.
  uint64_t due(Clock::time_point now);
  // The count not yet reported, whatever the time (the connection ends); the count starts again.
  uint64_t take();
  // Whether bad frames are counted and not yet reported.
  bool holding() const { return held_ > 0; }

 private:
  const Clock::duration interval_;
  std::optional<Clock::time_point> start_;  // the interval under way began with the bad frame logged then
  uint64_t held_ = 0;
};

}  // namespace service
