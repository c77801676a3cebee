#include "internal/service/start_time.h"

#include <gtest/gtest.h>

#include "pkg/base/hex.h"

namespace service {
namespace {

TEST(ParseStartTimeTest, AcceptedFormsKeepTheWrittenFields) {
  struct Case {
    std::string_view in;
    std::string_view stamp;  // second, minute, hour, day, month, year % 100
  };
  const Case cases[] = {
      {"2024-03-05 08:09:10", "0a0908050318"},
      {"2024-03-05 8:09:10", "0a0908050318"},      // one-digit hour
      {"2024-03-05 23:59:59.999", "3b3b17050318"},  // fraction dropped
      {"2024-03-05 00:00:00,5", "000000050318"},
      {"2024-02-29 12:00:00", "00000c1d0218"},      // leap day
      {"1999-12-31 23:59:59", "3b3b171f0c63"},
      {"2000-01-01 00:00:00", "000000010100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseStartTime(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    uint8_t stamp[protocol::kTimeStampSize];
    EncodeCivilTime(*t, stamp);
    EXPECT_EQ(base::HexEncode(stamp), c.stamp);
  }
}

TEST(ParseStartTimeTest, Rejections) {
  const std::string layout = "格式必须为 YYYY-MM-DD HH:MM:SS";
  struct Case {
    std::string_view in;
    std::string want;
  };
  const Case cases[] = {
      {"", layout},
      {"2024-03-05 08:09", layout},             // no seconds
      {"2024-03-05T08:09:10", layout},          // T for the blank
      {" 2024-03-05 08:09:10", layout},         // leading text
      {"2024-03-05 08:09:10 ", layout},         // trailing text
      {"2024-03-05 08:09:10.", layout},         // a point without digits
      {"2024-3-05 08:09:10", layout},           // one-digit month
      {"24-03-05 08:09:10", layout},            // two-digit year
      {"2024-03-05 008:09:10", layout},         // three-digit hour
      {"2024-03-05  8:09:10", layout},          // two blanks
      {"2024-13-05 08:09:10", "月份超出范围"},
      {"2024-00-05 08:09:10", "月份超出范围"},
      {"2024-04-31 08:09:10", "日期超出范围"},  // 30-day month
      {"2023-02-29 08:09:10", "日期超出范围"},  // not a leap year
      {"1900-02-29 08:09:10", "日期超出范围"},
      {"2024-03-00 08:09:10", "日期超出范围"},
      {"2024-03-05 24:00:00", "小时超出范围"},
      {"2024-03-05 08:60:00", "分钟超出范围"},
      {"2024-03-05 08:09:60", "秒数超出范围"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseStartTime(c.in);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

}  // namespace
}  // namespace service
