/*
 * Exercises the time stamp codec and the byte helpers with fixed inputs and exact expected values.
 * The time tests pin the host zone through a shared fixture and pass in a manual clock, so neither
 * the machine's zone nor today's date affects a result. Decoding is checked against a table, then
 * across zone changes, and encoding is checked by bytes and by a round trip. The helper tests need
 * no fixture, since they depend on their input bytes alone.
 */
#include "pkg/protocol/values.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "pkg/base/scoped_time_zone.h"
#include "pkg/base/timefmt.h"

namespace protocol {
namespace {

// Fixes the host zone for the test, so local-time results are predictable.
class ZoneTest : public ::testing::Test {
  base::testing::ScopedTimeZone tz_{"Asia/Shanghai"};
};

using DecodeTimeTest = ZoneTest;

TEST_F(DecodeTimeTest, CenturyFromClockAndNormalisation) {
  struct Case {
    // Supplies the century only: year byte 0 gives 2000 under a 2026 clock and 2100 under a 2126
    // one, and 99 gives 2099 although that lies ahead of the clock.
    const char* now;
    std::vector<uint8_t> stamp;  // second, minute, hour, day, month, year % 100
    const char* want;
  };
  // The all-255 row carries through every field: month 255 of 2255 is March 2276, day 255 from
  // there is 10 November, hour 255 adds 10 days 15 hours, and the minutes and seconds bring 15:00
  // to 19:19:15.
  std::vector<Case> cases = {
      {"2026-12-15 11:00:00", {30, 45, 13, 15, 12, 26}, "2026-12-15 13:45:30"},
      {"2026-12-15 11:00:00", {0, 0, 0, 1, 1, 99}, "2099-01-01 00:00:00"},
      {"2026-12-15 11:00:00", {0, 0, 0, 1, 1, 0}, "2000-01-01 00:00:00"},
      {"2126-01-01 00:00:00", {0, 0, 0, 1, 1, 0}, "2100-01-01 00:00:00"},
      {"2026-12-15 11:00:00", {0, 0, 0, 5, 13, 24}, "2025-01-05 00:00:00"},   // month 13
      {"2026-12-15 11:00:00", {0, 0, 0, 0, 3, 24}, "2024-02-29 00:00:00"},    // day 0
      {"2026-12-15 11:00:00", {60, 59, 23, 31, 12, 24}, "2025-01-01 00:00:00"},  // second 60
      {"2026-12-15 11:00:00", {59, 59, 23, 31, 12, 24}, "2024-12-31 23:59:59"},
      {"2026-12-15 11:00:00", {0, 0, 0, 29, 2, 24}, "2024-02-29 00:00:00"},   // leap day
      {"2026-12-15 11:00:00", {0, 0, 0, 29, 2, 23}, "2023-03-01 00:00:00"},   // no 29 February
      {"2026-12-15 11:00:00", {0, 0, 0, 31, 4, 23}, "2023-05-01 00:00:00"},   // no 31 April
      {"2026-12-15 11:00:00", {255, 255, 255, 255, 255, 255}, "2276-11-20 19:19:15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::ManualClock clock(*base::ParseDateTime(c.now));
    EXPECT_EQ(base::FormatDateTime(DecodeTime(c.stamp, clock)), c.want);
  }
}

TEST_F(DecodeTimeTest, CachedMinuteFollowsSecondsAndZoneChanges) {
  base::ManualClock clock(*base::ParseDateTime("2026-12-15 11:00:00"));
  std::vector<uint8_t> a{1, 30, 10, 15, 12, 26}, b{2, 30, 10, 15, 12, 26};
  base::Time ta = DecodeTime(a, clock);
  EXPECT_EQ(DecodeTime(b, clock) - ta, std::chrono::seconds(1));
  base::SetTimeZone("UTC");
  const base::Time utc = DecodeTime(a, clock);
  // 10:30:01 in Shanghai is 02:30:01 UTC, so the same bytes read as UTC lie eight hours later; a
  // result kept from the earlier zone would give zero here.
  EXPECT_EQ(utc - ta, std::chrono::hours(8));
  // Same standard offset, other rules: a summer stamp is an hour earlier in London than in UTC.
  std::vector<uint8_t> summer{0, 0, 12, 1, 7, 26};
  const base::Time summerUTC = DecodeTime(summer, clock);
  base::SetTimeZone("Europe/London");
  EXPECT_EQ(summerUTC - DecodeTime(summer, clock), std::chrono::hours(1));
}

using EncodeTimeTest = ZoneTest;

TEST_F(EncodeTimeTest, WritesLocalFieldsAndRoundTrips) {
  base::Time t = *base::ParseDateTime("2026-03-04 05:06:07");
  uint8_t out[6];
  EncodeTime(t, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{7, 6, 5, 4, 3, 26}));
  // The clock must share the century of `t`, because the encoded year byte holds only 26.
  base::ManualClock clock(t);
  EXPECT_EQ(DecodeTime(out, clock), t);
}

TEST(ValuesTest, ByteHelpers) {
  EXPECT_EQ(ShortValue(std::vector<uint8_t>{0xFF, 0xFF}), -1);
  EXPECT_EQ(ShortValue(std::vector<uint8_t>{0x10, 0x27}), 10000);
  EXPECT_EQ(ShortValue(std::vector<uint8_t>{0x00, 0x80}), -32768);
  // The fifth byte, 0xEE, must not show up in the address.
  EXPECT_EQ(NewComponentAddressString(std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0xEE}), "0a0b0c0d");
  uint8_t b = 0b1000'0101;
  EXPECT_TRUE(Bit0(b));
  EXPECT_FALSE(Bit1(b));
  EXPECT_TRUE(Bit2(b));
  EXPECT_TRUE(Bit7(b));
  EXPECT_FALSE(BitValue(b, 6));
}

TEST(ValuesTest, ReadGBKString) {
  auto word = ReadGBKString(std::vector<uint8_t>{0xBB, 0xF0, 0xBE, 0xAF});  // 火警
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, "火警");
  auto bad = ReadGBKString(std::vector<uint8_t>{0xFF});
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "\uFFFD");
  auto nul = ReadGBKString(std::vector<uint8_t>{'A', 0x00});
  ASSERT_TRUE(nul);
  // The explicit length keeps the trailing NUL in the expected string; built from the literal
  // alone it would stop at "A".
  EXPECT_EQ(*nul, std::string("A\0", 2));
}

}  // namespace
}  // namespace protocol
