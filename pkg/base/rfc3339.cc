/*
 * Converts between Time values and RFC 3339 text. Both formatters share WithFraction, which takes
 * the whole-second text from FormatRFC3339 and inserts the fraction between the seconds and the
 * zone. The parser goes from left to right through fixed-position fields, an optional fraction and
 * a required zone, and checks the calendar only once the whole text has been used up.
 */
#include "pkg/base/rfc3339.h"

#include <charconv>
#include <chrono>

#include "pkg/base/timefmt.h"

namespace base {

namespace {

constexpr size_t kSecondsEnd = 19;  // length of "YYYY-MM-DDTHH:MM:SS"

// Whole-second RFC 3339 text of `t` with `digits` fraction digits inserted (trailing zeros dropped
// when `trim`).
std::string WithFraction(Time t, int digits, bool trim) {
  // Floor keeps the remainder from being negative before 1970: one microsecond before the epoch is
  // second -1 plus 999999000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = FormatRFC3339(Time(secs));
  char frac[10];
  frac[0] = '.';
  // Filled from the right, so frac[1] is the tenths digit. For 0.12 s it holds ".120000000", which
  // trimming cuts to two digits.
  for (int i = 9; i >= 1; --i) {
    frac[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int len = digits;
  if (trim) {
    while (len > 0 && frac[len] == '0') --len;
  }
  // At zero digits the point is left out too. Digits beyond `len` are cut, not rounded.
  if (len > 0) out.insert(kSecondsEnd, frac, static_cast<size_t>(len) + 1);
  return out;
}

// Reads exactly `n` digits and checks the bounds itself. On failure `out` may hold a partial
// number.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return WithFraction(t, 9, true); }

std::string FormatRFC3339Millis(Time t) { return WithFraction(t, 3, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return ErrorfCode(Code::kInvalidArgument, "无效的 RFC 3339 时间 '{}'", text); };
  int y, mo, d, h, mi, s;
  // The length test must come before text[4], as indexing a string_view is not checked.
  if (!Digits(text, 0, 4, y) || text.size() < kSecondsEnd || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return bad();
  }
  size_t pos = kSecondsEnd;
  int64_t ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    // The first digit is worth 100 ms, so ".5" gives 500000000. After nine digits the scale is 0
    // and further ones add nothing.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // In minutes, subtracted at the end: 08:00 at +08:00 is 00:00 UTC.
    offset = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses days such as 30 February. Second 60, a leap second, is accepted and becomes the
  // first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  // Summed in the time type's own microseconds: nanoseconds since 1970 overflow outside 1678–2262. Digits
  // below a microsecond are dropped, so every time (before 1970 too) is cut towards the past.
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) - std::chrono::minutes(offset) + std::chrono::microseconds(ns / 1000);
}

}  // namespace base
