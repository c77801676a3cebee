/*
 * Turns a written start time into civil fields, and packs such fields into time stamp bytes.
 * Parsing moves one cursor through the text with small readers chained by &&, so the first
 * mismatch stops the rest. Range checks run only once the whole text is consumed, and the first to
 * fail decides the message.
 */
#include "internal/service/start_time.h"

namespace service {
namespace {

constexpr std::string_view kLayout = "格式必须为 YYYY-MM-DD HH:MM:SS";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`, advancing it.
bool fixedDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // `pos` never passes the end, so the subtraction cannot wrap; on failure it stays put, though
  // `out` may hold a partial number.
  if (s.size() - pos < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}


base::Status rangeError(std::string_view what) {
  return base::ErrorfCode(base::Code::kInvalidArgument, "{}超出范围", what);
}

}  // namespace

base::Result<base::CivilTime> ParseStartTime(std::string_view s) {
  base::CivilTime t;
  size_t pos = 0;
  bool shape = fixedDigits(s, pos, 4, t.year) && literal(s, pos, '-') && fixedDigits(s, pos, 2, t.month) &&
               literal(s, pos, '-') && fixedDigits(s, pos, 2, t.day) && literal(s, pos, ' ');
  if (shape) {
    // The hour takes one digit, or two when a second digit follows.
    size_t width = pos + 1 < s.size() && isDigit(s[pos + 1]) ? 2 : 1;
    shape = fixedDigits(s, pos, width, t.hour) && literal(s, pos, ':') && fixedDigits(s, pos, 2, t.minute) &&
            literal(s, pos, ':') && fixedDigits(s, pos, 2, t.second);
  }
  // A mark with no digit after it stays unread, so "10." fails the end check below.
  if (shape && pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && isDigit(s[pos + 1])) {
    for (++pos; pos < s.size() && isDigit(s[pos]); ++pos) {
    }
  }
  if (!shape || pos != s.size()) return base::ErrorfCode(base::Code::kInvalidArgument, "{}", kLayout);
  if (t.month < 1 || t.month > 12) return rangeError("月份");
  // The month is already known to be 1 to 12 when its length is looked up.
  if (t.day < 1 || t.day > base::DaysInMonth(t.year, t.month)) return rangeError("日期");
  if (t.hour > 23) return rangeError("小时");
  if (t.minute > 59) return rangeError("分钟");
  if (t.second > 59) return rangeError("秒数");
  return t;
}

void EncodeCivilTime(const base::CivilTime& t, std::span<uint8_t, protocol::kTimeStampSize> out) {
  out[0] = static_cast<uint8_t>(t.second);
  out[1] = static_cast<uint8_t>(t.minute);
  out[2] = static_cast<uint8_t>(t.hour);
  out[3] = static_cast<uint8_t>(t.day);
  out[4] = static_cast<uint8_t>(t.month);
  // The century is lost: 1999 gives 99, 2000 gives 0.
  out[5] = static_cast<uint8_t>(t.year % 100);
}

}  // namespace service
