#include "pkg/base/timefmt.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "pkg/base/scoped_time_zone.h"

namespace base {
namespace {

// Runs every test in a fixed zone with an offset, so local-time rules are really exercised.
class TimeFmtTest : public ::testing::Test {
  testing::ScopedTimeZone tz_{"Asia/Shanghai"};
};

TEST_F(TimeFmtTest, NormalisesOutOfRangeFields) {
  struct Case {
    CivilTime in;
    std::string want;
  };
  std::vector<Case> cases = {
      {{2024, 13, 1, 0, 0, 0}, "2025-01-01 00:00:00"},
      {{2024, 3, 0, 0, 0, 0}, "2024-02-29 00:00:00"},
      {{2023, 12, 31, 23, 59, 60}, "2024-01-01 00:00:00"},
      {{2024, 1, 1, 24, 0, 0}, "2024-01-02 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDateTime(MakeLocalTime(c.in)), c.want);
  }
}

TEST_F(TimeFmtTest, ParseFormatAndMillis) {
  auto t = ParseDateTime("2026-12-15 11:46:36");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatDateTime(*t), "2026-12-15 11:46:36");
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-15T11:46:36+08:00");
  EXPECT_EQ(UnixMillis(*t), 1797306396000);
  EXPECT_EQ(FromUnixMillis(UnixMillis(*t)), *t);
  for (const char* bad : {"2026-12-15T11:46:36", "2026-02-30 00:00:00", "2026-12-15 24:00:00",
                          "2026-12-15 11:46", " 2026-12-15 11:46:36"}) {
    SCOPED_TRACE(bad);
    auto r = ParseDateTime(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string("无效的时间 '") + bad + "', 格式必须为 YYYY-MM-DD HH:MM:SS");
  }
}

// UTC and London share the standard offset (0) but not the summer rules: the per-thread cache must not
// hand back the minute it converted in the other zone.
TEST_F(TimeFmtTest, AZoneChangeKeepingTheStandardOffsetIsSeen) {
  SetTimeZone("UTC");
  const Time t = *ParseDateTime("2026-07-01 12:00:00");
  EXPECT_EQ(FormatDateTime(t), "2026-07-01 12:00:00");
  SetTimeZone("Europe/London");
  EXPECT_EQ(FormatDateTime(t), "2026-07-01 13:00:00");
  SetTimeZone("UTC");
  EXPECT_EQ(FormatDateTime(t), "2026-07-01 12:00:00");
}

// Shanghai kept local mean time, +08:05:43, until 1901: such a time reads back as written, and its
// RFC 3339 text (whose offsets have no seconds) names the same instant in UTC.
TEST_F(TimeFmtTest, OffsetsWithSecondsAreKeptExactly) {
  for (const char* text : {"1900-06-01 12:00:30", "1900-06-01 12:00:59", "1900-06-01 12:00:00", "2026-06-01 12:00:30"}) {
    SCOPED_TRACE(text);
    Result<Time> t = ParseDateTime(text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(FormatDateTime(*t), text);
  }
  EXPECT_EQ(FormatRFC3339(*ParseDateTime("1900-06-01 12:00:30")), "1900-06-01T03:54:47Z");
  EXPECT_EQ(FormatRFC3339(*ParseDateTime("2026-06-01 12:00:30")), "2026-06-01T12:00:30+08:00");
}

TEST_F(TimeFmtTest, RFC3339InUTC) {
  SetTimeZone("UTC");
  EXPECT_EQ(FormatRFC3339(FromUnixMillis(0)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace base
