/*
 * Converts duration text to a nanosecond count and back. Parsing strips one leading sign, takes a
 * digits-only rest as nanoseconds, and otherwise loops over number and unit pairs, scaling each by
 * UnitNanos into a running sum; the sign is applied last. Formatting works on the unsigned
 * magnitude, picks the unit by size and lets Fraction write the digits after the point. No state
 * is kept between calls.
 */
#include "runtime/driver/duration.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace driver {

namespace {

// Zero doubles as the "unknown unit" answer, so a real unit must never map to 0.
int64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign has two code points, U+00B5 and U+03BC; both UTF-8 spellings are accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60LL * 1000000000;
  if (u == "h") return 3600LL * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The fraction digits of `v` (0 <= v < 10^digits) without trailing zeros, after a '.'; empty when 0.
std::string Fraction(uint64_t v, int digits) {
  if (v == 0) return "";
  // Padding keeps the place value: v=5 with 3 digits gives "005" and so ".005", while 500 gives
  // ".5".
  std::string s = fmt::format("{:0{}d}", v, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return base::ErrorfCode(base::Code::kInvalidArgument, "time: invalid duration \"{}\"", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  // A bare integer: nanoseconds.
  bool all_digits = true;
  for (char c : s) all_digits = all_digits && IsDigit(c);
  if (all_digits) {
    // At most 18 digits keeps n below 10^18, within int64_t. Leading zeros count towards the
    // limit.
    if (s.size() > 18) return invalid();
    int64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return std::chrono::nanoseconds(neg ? -n : n);
  }
  // Whole nanoseconds plus a fractional remainder kept in double only for the last digits.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Leaves room for one more digit, so the multiply and add below cannot wrap.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      any = true;
    }
    long double frac = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && IsDigit(s[i])) {
        frac += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return invalid();
    // A unit runs up to the next digit or '.', spaces included, so "5 s" yields the unit " s".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return invalid();
    int64_t mult = UnitNanos(unit);
    if (mult == 0) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    }
    total += (static_cast<long double>(whole) + frac) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // The sum is not negative here, so adding a half before the truncating cast rounds to nearest:
  // "1.5ns" becomes 2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Subtracting in unsigned arithmetic also handles the most negative count, which has no positive
  // int64_t counterpart.
  uint64_t u = n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return fmt::format("{}{}{}µs", sign, u / 1000, Fraction(u % 1000, 3));
  if (u < 1000000000) return fmt::format("{}{}{}ms", sign, u / 1000000, Fraction(u % 1000000, 6));
  uint64_t secs = u / 1000000000;
  // The text grows from right to left: 90 s gives "30s", then "1m30s". Zero lower units stay,
  // hence "10m0s".
  std::string out = fmt::format("{}{}s", secs % 60, Fraction(u % 1000000000, 9));
  uint64_t mins = secs / 60;
  if (mins == 0) return sign + out;
  out = fmt::format("{}m", mins % 60) + out;
  uint64_t hours = mins / 60;
  if (hours == 0) return sign + out;
  return sign + fmt::format("{}h", hours) + out;
}

}  // namespace driver
