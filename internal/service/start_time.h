// The start time of an operation-record query, as the platform writes it, and its frame time stamp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/values.h"

namespace service {

// Reads "YYYY-MM-DD HH:MM:SS": four-digit year, two-digit month, day, minute and second, an hour of one
// or two digits; a fraction of a second ('.' or ',' and digits) may follow the seconds and is dropped.
// The fields are kept as written (no time zone, no normalisation). Errors:
//   "格式必须为 YYYY-MM-DD HH:MM:SS" (any other shape, leading or trailing text),
//   "月份超出范围", "日期超出范围", "小时超出范围", "分钟超出范围", "秒数超出范围" (a field out of range;
//   the day is checked against the length of its month, leap years included).
base::Result<base::CivilTime> ParseStartTime(std::string_view text);

// The six time stamp bytes of a written time: second, minute, hour, day, month, year % 100.
void EncodeCivilTime(const base::CivilTime& t, std::span<uint8_t, protocol::kTimeStampSize> out);

}  // namespace service
