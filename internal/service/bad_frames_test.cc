#include "internal/service/bad_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service {
namespace {

using namespace std::chrono_literals;

// A connection's bad frames at given times (ms after the first) and what the rate limit makes of them:
// for each frame whether it is logged in full and the count reported before it; then the count left for
// the end of the connection.
TEST(BadFrameLogTest, TheFirstBadFrameOfAnIntervalIsLoggedAndTheRestCounted) {
  struct Step {
    int at;              // ms
    bool logged;         // admit()
    uint64_t reported;   // due() just before
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    uint64_t left;  // take() at the end
  };
  const std::vector<Case> cases = {
      {"one bad frame is logged, nothing is left", {{0, true, 0}}, 0},
      {"a burst logs its first frame and counts the rest", {{0, true, 0}, {1, false, 0}, {2, false, 0}, {999, false, 0}}, 3},
      {"past the interval the count is reported and the next frame logged",
       {{0, true, 0}, {10, false, 0}, {20, false, 0}, {1000, true, 2}, {1500, false, 0}},
       1},
      {"frames an interval apart are each logged, nothing counted", {{0, true, 0}, {1000, true, 0}, {2500, true, 0}}, 0},
      {"a count is reported once", {{0, true, 0}, {1, false, 0}, {5000, true, 1}, {9000, true, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BadFrameLog log(1s);
    const auto t0 = BadFrameLog::Clock::time_point{} + 1h;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      const auto now = t0 + std::chrono::milliseconds(s.at);
      EXPECT_EQ(log.due(now), s.reported);
      EXPECT_EQ(log.admit(now), s.logged);
    }
    EXPECT_EQ(log.holding(), c.left > 0);
    EXPECT_EQ(log.take(), c.left);
    EXPECT_EQ(log.take(), 0u);
  }
}

// A count is due only once its interval is over, measured from the frame that was logged.
TEST(BadFrameLogTest, ACountIsDueOnlyOnceItsIntervalIsOver) {
  BadFrameLog log(1s);
  const auto t0 = BadFrameLog::Clock::time_point{} + 1h;
  ASSERT_TRUE(log.admit(t0));
  ASSERT_FALSE(log.admit(t0 + 900ms));
  EXPECT_EQ(log.due(t0 + 999ms), 0u);
  EXPECT_TRUE(log.holding());
  EXPECT_EQ(log.due(t0 + 1000ms), 1u);
  EXPECT_FALSE(log.holding());
  EXPECT_TRUE(log.admit(t0 + 1001ms));
}

}  // namespace
}  // namespace service
