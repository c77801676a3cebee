#include "pkg/base/timefmt.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::tm LocalTm(Time t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Time MakeLocalTime(const CivilTime& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  return Time(std::chrono::seconds(std::mktime(&tm)));
}

namespace {

std::atomic<uint64_t> zoneGeneration{1};

}  // namespace

void SetTimeZone(const char* tz) {
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  zoneGeneration.fetch_add(1, std::memory_order_release);
}

uint64_t TimeZoneGeneration() { return zoneGeneration.load(std::memory_order_acquire); }

CivilTime ToLocalCivil(Time t) {
  // Every zone in use today is offset from UTC by whole minutes, so a local minute starts where a Unix
  // minute does: convert once per minute per thread and add the seconds. Old local mean times are
  // offset by seconds too (Shanghai before 1901: +08:05:43); such a minute is converted second by
  // second and never cached.
  // The cache is keyed on the zone's generation too, so every change made through SetTimeZone is seen.
  thread_local int64_t cached_minute = INT64_MIN;
  thread_local uint64_t cached_zone = 0;
  thread_local CivilTime cached;
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t minute = secs >= 0 ? secs / 60 : (secs - 59) / 60;
  const uint64_t zone = TimeZoneGeneration();
  if (minute != cached_minute || cached_zone != zone) {
    std::tm tm = LocalTm(Time(std::chrono::seconds(minute * 60)));
    if (tm.tm_gmtoff % 60 != 0) {
      tm = LocalTm(t);
      return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }
    cached_zone = zone;
    cached = CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    cached_minute = minute;
  }
  CivilTime c = cached;
  c.second += static_cast<int>(secs - minute * 60);
  return c;
}

std::string FormatDateTime(Time t) {
  CivilTime c = ToLocalCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Result<Time> ParseDateTime(std::string_view text) {
  CivilTime c;
  bool ok = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' &&
            text[13] == ':' && text[16] == ':' && Digits(text, 0, 4, c.year) &&
            Digits(text, 5, 2, c.month) && Digits(text, 8, 2, c.day) &&
            Digits(text, 11, 2, c.hour) && Digits(text, 14, 2, c.minute) &&
            Digits(text, 17, 2, c.second) && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
            c.day <= 31 && c.hour <= 23 && c.minute <= 59 && c.second <= 59;
  if (ok) {
    Time t = MakeLocalTime(c);
    CivilTime back = ToLocalCivil(t);
    ok = back.day == c.day && back.month == c.month;  // refuses 2026-02-30
    if (ok) return t;
  }
  return ErrorfCode(Code::kInvalidArgument, "无效的时间 '{}', 格式必须为 YYYY-MM-DD HH:MM:SS", text);
}

std::string FormatRFC3339(Time t) {
  std::tm tm = LocalTm(t);
  if (tm.tm_gmtoff % 60 != 0) {
    // The text's offset has no seconds: an offset that has them is written as the same instant in UTC.
    const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    gmtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t UnixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromUnixMillis(int64_t ms) {
  return Time(std::chrono::milliseconds(ms));
}

}  // namespace base
