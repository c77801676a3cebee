/*
 * Reads the host's system clock, cut to whole microseconds, through one stateless object that
 * every caller shares.
 */
#include "pkg/base/clock.h"

namespace base {
namespace {

class WallClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
  }
};

}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

}  // namespace base
