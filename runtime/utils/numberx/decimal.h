// Decimal: an exact decimal number of arbitrary precision, for value scaling and range checks.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace numberx {

// The number of decimal places a quotient keeps (halves rounded away from zero).
inline constexpr int kDivisionPlaces = 16;

// An exact decimal: coefficient × 10^exponent with an integer coefficient of any size.
//
// Values that fit a 128-bit coefficient (all device values and their usual scalings) are computed
// with machine integers; larger ones move to an arbitrary-precision integer and back when they fit
// again. The representation is not normalised: 1.10 and 1.1 are different representations of equal
// values, and every comparison, the text form and the conversion to double treat them as equal.
// Immutable; cheap to copy; any number of threads may share one.
class Decimal {
 public:
  Decimal() = default;  // zero

  static Decimal FromInt64(int64_t v);
  // The decimal of the shortest text that reads back as the same double / float (0.1 gives 0.1,
  // not 0.1000000000000000055511151231257827). Error for NaN and infinities, which have none.
  static base::Result<Decimal> FromDouble(double v);
  static base::Result<Decimal> FromFloat(float v);
  // Reads "[+-]digits[.digits][(e|E)[+-]digits]" (a leading or trailing point is allowed when there
  // is at least one digit). Leading zeros are plain decimal zeros. Error "无效的十进制数 'TEXT'".
  static base::Result<Decimal> Parse(std::string_view text);

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // this ÷ divisor rounded to kDivisionPlaces places, halves away from zero (2/3 is
  // 0.6666666666666667). Error "除数为零" for a zero divisor.
  base::Result<Decimal> Div(const Decimal& divisor) const;
  // Rounded to `places` decimal places, halves away from zero (2.25 → 2.3, −2.25 → −2.3); a negative
  // count rounds to tens, hundreds, ... (1234 at −2 → 1200). A value already that short is unchanged.
  Decimal Round(int32_t places) const;

  // −1, 0 or 1 for this <, ==, > o, by value.
  int Cmp(const Decimal& o) const;
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  // The nearest double (ties to even). Magnitudes beyond the largest double give ±infinity, those
  // below the smallest subnormal's half give 0.
  double ToDouble() const;
  // Plain decimal notation of the stored digits, no exponent: "-12.50", "1200", "0.0001".
  std::string String() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return a.Cmp(b) <=> 0;
  }

 private:
  struct Big;  // arbitrary-precision coefficient, defined where it is used
  __extension__ using Int128 = __int128;
  friend struct Ops;

  Decimal(Int128 coef, int64_t exp) : small_(coef), exp_(exp) {}
  Decimal(std::shared_ptr<const Big> big, int64_t exp) : big_(std::move(big)), exp_(exp) {}

  // Exactly one coefficient is meaningful: big_ when set, otherwise small_.
  Int128 small_ = 0;
  std::shared_ptr<const Big> big_;
  int64_t exp_ = 0;
};

}  // namespace numberx
