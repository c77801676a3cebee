// Calendar arithmetic and text forms of time points in the host's local time zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"

namespace base {

// Broken-down local wall-clock time; fields may be out of range when handed to MakeLocalTime.
struct CivilTime {
  int year = 0;
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local time point of `c`, whole seconds. Out-of-range fields carry over into the next larger
// field exactly as the C library's calendar normalisation does (month 13 is January of the next year,
// day 0 the last day of the previous month, second 60 the next minute). Thread-safe.
Time MakeLocalTime(const CivilTime& c);
// The local broken-down time of `t` (seconds truncated toward the past). Thread-safe.
CivilTime ToLocalCivil(Time t);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string FormatDateTime(Time t);
// Reads exactly "YYYY-MM-DD HH:MM:SS" as local time. Error: "无效的时间 '%s', 格式必须为 YYYY-MM-DD HH:MM:SS".
Result<Time> ParseDateTime(std::string_view text);
// RFC 3339 in local time with the zone offset ("Z" when the offset is zero), whole seconds.
std::string FormatRFC3339(Time t);

// Sets the process's time zone: TZ (unset when `tz` is null), then tzset(). The one way this system
// changes the zone: the per-thread local-time caches are keyed on the generation it bumps, so they see
// every change (one that keeps the standard offset but not the rules included) without reading the C
// library's zone globals outside its lock. Not to be called while other threads convert times.
void SetTimeZone(const char* tz);
// The number of SetTimeZone calls so far (plus one); what the local-time caches are keyed on.
uint64_t TimeZoneGeneration();

// The days of `month` (1-12) in `year` of the proleptic Gregorian calendar.
int DaysInMonth(int year, int month);

int64_t UnixMillis(Time t);
Time FromUnixMillis(int64_t ms);

}  // namespace base
