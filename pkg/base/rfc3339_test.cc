/*
 * Checks the formatting and reading of RFC 3339 times against known counts since the epoch. The
 * fixture fixes the local zone, which the formatted text depends on, while the texts to be read
 * carry their own offset. Times far from 1970 and digits below a microsecond are tested
 * separately.
 */
#include "pkg/base/rfc3339.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/scoped_time_zone.h"

namespace base {
namespace {

// Runs the tests in a fixed zone with a non-zero offset.
class RFC3339Test : public ::testing::Test {
  // Googletest builds a new fixture for each test, so the zone is set before the body runs and put
  // back after it.
  testing::ScopedTimeZone tz_{"Asia/Shanghai"};
};

TEST_F(RFC3339Test, FormatsFractionsInLocalTime) {
  struct Case {
    int64_t us;  // since the epoch
    const char* nano;
    const char* millis;
  };
  // The last row shows that milliseconds are cut: .999999 becomes .999 and does not round up to
  // the next second.
  const std::vector<Case> cases = {
      {1709281800000000, "2024-03-01T16:30:00+08:00", "2024-03-01T16:30:00.000+08:00"},
      {1709281800120000, "2024-03-01T16:30:00.12+08:00", "2024-03-01T16:30:00.120+08:00"},
      {1709281800000001, "2024-03-01T16:30:00.000001+08:00", "2024-03-01T16:30:00.000+08:00"},
      {1709281800999999, "2024-03-01T16:30:00.999999+08:00", "2024-03-01T16:30:00.999+08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    Time t{std::chrono::microseconds(c.us)};
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(t), c.millis);
    // Only the longer form is read back, since the millisecond form may have lost digits.
    Result<Time> back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->time_since_epoch().count(), c.us);
  }
}

TEST_F(RFC3339Test, ReadsOffsetsAndRefusesMalformedText) {
  struct Case {
    const char* text;
    int64_t ms;  // -1: refused
  };
  // The third row is 23:00 one hour behind UTC, which is midnight and so 0. The refused rows have,
  // in turn, an impossible day, a space for the 'T', no zone, a point without digits, an offset
  // without a colon and trailing text.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t08:00:00.5+08:00", 500},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2024-02-30T00:00:00Z", -1},
      {"2024-03-01 16:30:00Z", -1},
      {"2024-03-01T16:30:00", -1},
      {"2024-03-01T16:30:00.Z", -1},
      {"2024-03-01T16:30:00+0800", -1},
      {"2024-03-01T16:30:00Zjunk", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseRFC3339(c.text);
    if (c.ms < 0) {
      // If the text were wrongly accepted, error() would give an ok status with an empty message,
      // and this comparison would fail.
      EXPECT_EQ(t.error().message(), std::string("无效的 RFC 3339 时间 '") + c.text + "'");
    } else {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), c.ms);
    }
  }
}

// Far from 1970 and below a microsecond: exact to the microsecond, the rest cut towards the past.
TEST_F(RFC3339Test, ReadsTimesFarFrom1970ToTheMicrosecond) {
  struct Case {
    const char* text;
    int64_t us;  // since the epoch
  };
  // The years 1600, 2300 and 9999 lie outside what int64 nanoseconds since 1970 can hold. In the
  // fourth row .9999995 is cut to 999999 microseconds, and added to second -1 that gives -1.
  const std::vector<Case> cases = {
      {"2300-01-01T00:00:00Z", 10413792000000000},
      {"1600-01-01T00:00:00.5Z", -11676096000000000 + 500000},
      {"9999-12-31T23:59:59.9999999Z", 253402300799999999},
      {"1969-12-31T23:59:59.9999995Z", -1},
      {"1970-01-01T00:00:00.0000009Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->time_since_epoch().count(), c.us);
  }
}

}  // namespace
}  // namespace base
