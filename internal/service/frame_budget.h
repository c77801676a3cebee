// FrameBudget: how many frames one device connection may have handled, as a token bucket: `burst` frames
// at once, refilled at `rate` frames a second. A device that sends faster than any real one (a flood, a
// device stuck resending) is slowed to the rate by pausing its reads, so TCP holds its frames back and
// nothing it sent is lost; the other connections keep their share of the loop. A device below the rate is
// never slowed, whatever its bursts up to `burst`.
//
// The clock is read only when the tokens run out, not once per frame. Not thread-safe: one connection's
// strand owns it.
#pragma once

#include <chrono>
#include <cstdint>

namespace service {

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // rate == 0: unlimited.
  FrameBudget(uint32_t rate, uint32_t burst, Clock::time_point now)
      : rate_(rate), burst_(burst == 0 ? 1 : burst), tokens_(burst_), refilled_(now) {}

  // Takes a token for one frame; false when none is left (refill() says how long to wait).
  bool tryTake() {
    if (rate_ == 0) return true;
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }
  // Gives back the token of a frame that was not there after all.
  void giveBack() {
    if (rate_ != 0 && tokens_ < burst_) ++tokens_;
  }
  // Adds the tokens earned since the last refill (at most `burst` in all). Returns zero when a frame may be
  // taken now, else how long to wait before enough tokens for a batch of frames have been earned.
  std::chrono::nanoseconds refill(Clock::time_point now);

 private:
  const uint32_t rate_;
  const uint32_t burst_;
  uint32_t tokens_;
  Clock::time_point refilled_;
};

}  // namespace service
