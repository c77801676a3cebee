#include "internal/service/frame_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service {
namespace {

using namespace std::chrono_literals;

// A device's frames at given times and what the budget (rate 1000/s, burst 100) makes of them: how many of
// a batch may be handled at once, and how long the connection then waits.
TEST(FrameBudgetTest, SlowsOnlyWhatExceedsTheRate) {
  struct Step {
    std::chrono::microseconds at;
    int frames;                        // offered one after another
    int taken;                         // handled before the tokens ran out
    std::chrono::nanoseconds waitFor;  // refill() after the last refused frame; 0 when none was refused
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a burst up to the bucket passes at once", {{0ms, 100, 100, 0ns}}},
      {"beyond the bucket the device waits for a batch of 32 tokens", {{0ms, 150, 100, 32ms}}},
      {"a device at the rate is never slowed", {{0ms, 100, 100, 0ns}, {100ms, 100, 100, 0ns}, {200ms, 100, 100, 0ns}}},
      {"after a wait the tokens earned meanwhile pass, and no more",
       {{0ms, 100, 100, 0ns}, {1ms, 10, 1, 32ms}, {33ms, 40, 32, 32ms}}},
      {"an idle device earns at most a full bucket", {{0ms, 100, 100, 0ns}, {60s, 300, 100, 32ms}}},
      {"the time of a partial token counts towards the next", {{0ms, 101, 100, 32ms}, {1500us, 3, 1, 31500us}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = FrameBudget::Clock::time_point{} + 1h;
    FrameBudget budget(1000, 100, t0);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      const auto now = t0 + s.at;
      int taken = 0;
      std::chrono::nanoseconds waited{0};
      for (int i = 0; i < s.frames; ++i) {
        if (!budget.tryTake()) {
          waited = budget.refill(now);
          if (waited > 0ns || !budget.tryTake()) break;
        }
        ++taken;
      }
      EXPECT_EQ(taken, s.taken);
      EXPECT_EQ(waited, s.waitFor);
    }
  }
}

TEST(FrameBudgetTest, AGivenBackTokenIsTakenAgainAndRateZeroIsUnlimited) {
  const auto t0 = FrameBudget::Clock::time_point{} + 1h;
  FrameBudget one(10, 1, t0);
  ASSERT_TRUE(one.tryTake());
  EXPECT_FALSE(one.tryTake());
  one.giveBack();
  EXPECT_TRUE(one.tryTake());

  FrameBudget unlimited(0, 1, t0);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(unlimited.tryTake());
  EXPECT_EQ(unlimited.refill(t0), 0ns);
}

}  // namespace
}  // namespace service
