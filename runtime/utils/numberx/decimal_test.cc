/*
 * Checks decimal arithmetic in two ways: tables of literal cases compared by text, error message
 * or value, and seeded random runs compared with a separate big-integer calculation. In the
 * arithmetic runs a sample is built once as coefficient and exponent for the reference and once as
 * text for parsing. Both results are then brought to integer multiples of 10^-80, so they compare
 * exactly without any tolerance. The decimal side is read back through its text form, so a fault
 * in parsing or printing can show up there as an arithmetic mismatch.
 */
#include "runtime/utils/numberx/decimal.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

namespace numberx {
namespace {

using BigInt = boost::multiprecision::cpp_int;

// A text that fails to parse records a test failure and yields zero, so the calling test runs on.
// The message operands are evaluated only when the expectation fails, so error() is not called on
// a good result.
Decimal D(std::string_view text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d) << text << ": " << d.error().message();
  return d ? *d : Decimal();
}

TEST(DecimalTest, ParseAndString) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"0", "0"},
      {"-0", "0"},
      {"08", "8"},  // leading zeros are decimal, never octal
      {"0010.50", "10.50"},
      {"+7", "7"},
      {"-12.5", "-12.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e3", "1000"},
      {"1.5E+2", "150"},
      {"-25e-4", "-0.0025"},
      {"0.00000000000000000000000000000000000000000000000000000012e-2", "0.0000000000000000000000000000000000000000000000000000000012"},
      {"123456789012345678901234567890123456789012345", "123456789012345678901234567890123456789012345"},
      {"-0.000000000000000000000000000000000000000000001", "-0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Compared as text because == works by value: it would accept 10.5 for 0010.50, while the text
    // must keep the trailing zero and give 10.50.
    EXPECT_EQ(D(c.in).String(), c.want);
  }
}

TEST(DecimalTest, ParseRejectsMalformedText) {
  // The last exponent has twenty digits and does not fit in 64 bits; it must be refused, not
  // wrapped round to some small exponent. Blanks and hexadecimal prefixes are refused as well.
  for (std::string in : {"", "-", ".", "e5", "1e", "1e+", "1e+-5", "1e--5", "--1", "+-1", "1.2.3", "1x", " 1", "0x10", "1e100001", "1e-10001",
                         "nan", "inf", "1e99999999999999999999"}) {
    SCOPED_TRACE(in);
    auto d = Decimal::Parse(in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "无效的十进制数 '" + in + "'");
  }
}

// The extremes must be written out without an exponent: the largest double is 17 digits and 292
// zeros, the smallest subnormal has its single 5 in the 324th place. Negative zero comes out as
// plain 0.
TEST(DecimalTest, FromDoubleUsesShortestText) {
  struct Case {
    double in;
    std::string want;
  };
  std::vector<Case> cases = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1e22, "10000000000000000000000"},
      {9.3e18, "9300000000000000000"},
      {-0.0, "0"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = Decimal::FromDouble(c.in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->String(), c.want);
  }
  // A float needs its own shortest text. Widened to double first, 0.1f would read
  // 0.10000000149011612.
  auto f = Decimal::FromFloat(0.1f);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->String(), "0.1");
  // The smallest int64_t has no positive counterpart in its own type, so taking its magnitude in
  // 64 bits would overflow.
  EXPECT_EQ(Decimal::FromInt64(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
}

TEST(DecimalTest, NonFiniteNumbersHaveNoDecimal) {
  struct Case {
    double in;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "值 nan 不是有限数, 不能转为十进制数"},
      {std::numeric_limits<double>::infinity(), "值 inf 不是有限数, 不能转为十进制数"},
      {-std::numeric_limits<double>::infinity(), "值 -inf 不是有限数, 不能转为十进制数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = Decimal::FromDouble(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
    // The narrowing cast keeps NaN and both infinities, so the float path must give the same
    // messages.
    auto f = Decimal::FromFloat(static_cast<float>(c.in));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(DecimalTest, Arithmetic) {
  // Adding 1 to this no longer fits a signed 128-bit coefficient, while -big - 1 is exactly -2^127
  // and still does. The square needs about twice the bits.
  const std::string big = "170141183460469231731687303715884105727";  // 2^127 - 1
  struct Case {
    std::string a, op, b, want;
  };
  std::vector<Case> cases = {
      {"1.5", "+", "2.25", "3.75"},
      {"0.1", "+", "0.2", "0.3"},
      {"-1", "+", "1", "0"},
      {"1e100", "+", "1e-10", "1" + std::string(100, '0') + ".0000000001"},
      {big, "+", "1", "170141183460469231731687303715884105728"},
      {"4", "-", "20", "-16"},
      {"-" + big, "-", "1", "-170141183460469231731687303715884105728"},
      {"0", "-", "2.5", "-2.5"},
      {"2.5", "*", "0.1", "0.25"},
      {"-3", "*", "1e-2", "-0.03"},
      {big, "*", big, "28948022309329048855892746252171976962977213799489202546401021394546514198529"},
      {"1", "/", "3", "0.3333333333333333"},
      {"2", "/", "3", "0.6666666666666667"},
      {"-2", "/", "3", "-0.6666666666666667"},
      {"2", "/", "-3", "-0.6666666666666667"},
      {"1", "/", "2e16", "0.0000000000000001"},
      {"-1", "/", "2e16", "-0.0000000000000001"},
      {"1", "/", "2.00001e16", "0.0000000000000000"},
      {"65531", "/", "3", "21843.6666666666666667"},
      {"1e30", "/", "7", "142857142857142857142857142857.1428571428571429"},
      {"0", "/", "7", "0.0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.op + " " + c.b);
    Decimal a = D(c.a), b = D(c.b), got;
    if (c.op == "+") got = a.Add(b);
    if (c.op == "-") got = a.Sub(b);
    if (c.op == "*") got = a.Mul(b);
    if (c.op == "/") {
      auto q = a.Div(b);
      ASSERT_TRUE(q);
      got = *q;
    }
    // The text also pins the places a quotient keeps: 0 ÷ 7 prints sixteen zeros. 1 ÷ 2e16 is
    // 5e-17, exactly half of the last place, and goes up to 1e-16; 1 ÷ 2.00001e16 lies just below
    // the half and gives zero.
    EXPECT_EQ(got.String(), c.want);
  }
  auto q = D("1").Div(D("0.000"));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "除数为零");
}

// Operands whose exponents lie billions apart (a rounding to -2^31 places, products of huge values)
// finish at once: a zero leaves the other operand as it is in either direction, an operand far below
// the other is dropped from a sum, and a quotient that would need the alignment is refused.
TEST(DecimalTest, ExtremeExponentsFinishAtOnce) {
  // The negated count, 2147483648, is one more than int32_t can hold, so it must be widened before
  // it is negated. 5 is far below half of that unit and rounds to zero.
  const Decimal zeroFarUp = D("5").Round(std::numeric_limits<int32_t>::min());  // 0 × 10^2147483648
  ASSERT_TRUE(zeroFarUp.IsZero());
  // 41 digits exceed a 128-bit coefficient, which ends at 39 digits, so the zero meets an
  // arbitrary-precision operand.
  const Decimal previous = D("12345678901234567890123456789012345678901");  // 41 digits
  EXPECT_EQ(zeroFarUp.Sub(previous).String(), "-12345678901234567890123456789012345678901");
  EXPECT_EQ(previous.Sub(zeroFarUp).String(), previous.String());
  EXPECT_EQ(zeroFarUp.Add(previous).String(), previous.String());
  EXPECT_EQ(zeroFarUp.Cmp(previous), -1);

  const Decimal huge = D("1e10000").Mul(D("1e10000")).Mul(D("1e10000"));  // 10^30000
  // Here a sum is not exact: at 30000 places apart the 1 is dropped and the result equals huge
  // itself. The case at 20000 places apart below must still keep the small operand, so the cut-off
  // has to lie between the two.
  EXPECT_EQ(huge.Add(D("1")).Cmp(huge), 0);
  // When the first operand is the one dropped, the result is the second with its sign reversed,
  // not huge itself.
  EXPECT_EQ(D("1").Sub(huge).Cmp(D("-1e10000").Mul(D("1e10000")).Mul(D("1e10000"))), 0);
  EXPECT_EQ(huge.Sub(D("1e-10000")).Cmp(huge), 0);
  EXPECT_EQ(D("1e10000").Add(D("1e-10000")).Cmp(D("1e10000")), 1);  // within reach: still exact
  auto q = huge.Div(D("3"));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "除法超出范围: 被除数与除数相差 10^30000 倍");
}

TEST(DecimalTest, RoundHalvesAwayFromZero) {
  struct Case {
    std::string in;
    int32_t places;
    std::string want;
  };
  std::vector<Case> cases = {
      {"2.25", 1, "2.3"},
      {"-2.25", 1, "-2.3"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"2.4999", 0, "2"},
      {"1234", -2, "1200"},
      {"1250", -2, "1300"},
      {"-1250", -2, "-1300"},
      {"49.9", -2, "0"},
      {"50", -2, "100"},
      {"0.3333333333333333", 2, "0.33"},
      {"1.2", 5, "1.2"},  // already short enough: unchanged
      {"999.5", 0, "1000"},
      {"9.9e40", -41, "100000000000000000000000000000000000000000"},
      {"170141183460469231731687303715884105727", -38, "200000000000000000000000000000000000000"},
      {"170141183460469231731687303715884105727", -39, "0"},
      {"123", std::numeric_limits<int32_t>::min(), "0"},
      {"123.456", std::numeric_limits<int32_t>::max(), "123.456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " @ " + std::to_string(c.places));
    Decimal got = D(c.in).Round(c.places);
    // Results are compared by value, since a rounded number may be stored as 12 × 10^2 or as 1200.
    // The -38 and -39 cases straddle the machine range: 10^38 fits a signed 128-bit integer and
    // 10^39 does not.
    EXPECT_EQ(got.ToDouble(), D(c.want).ToDouble());
    EXPECT_EQ(got, D(c.want));
  }
}

TEST(DecimalTest, CompareByValue) {
  struct Case {
    std::string a, b;
    int want;
  };
  std::vector<Case> cases = {
      {"1.10", "1.1", 0},
      {"0", "-0.000", 0},
      {"-1", "0", -1},
      {"2", "10", -1},
      {"-2", "-10", 1},
      {"1e300", "1e-300", 1},
      {"-1e300", "1e-300", -1},
      {"99999999999999999999999999999999999999999", "1e41", -1},
      {"100000000000000000000000000000000000000000", "1e41", 0},
      {"1.00000000000000000000000000000000000000001", "1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(D(c.a).Cmp(D(c.b)), c.want);
    // Swapping the operands must reverse the answer, which catches a comparison that treats its
    // two sides differently.
    EXPECT_EQ(D(c.b).Cmp(D(c.a)), -c.want);
  }
}

TEST(DecimalTest, ToDoubleAtTheEdgesOfTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  };
  // The smallest subnormal is about 4.94e-324 and half of it about 2.47e-324, so 2e-324 falls to
  // zero and 3e-324 rises to the subnormal.
  std::vector<Case> cases = {
      {"1e400", inf},
      {"-1e400", -inf},
      {"1.7976931348623159e308", inf},  // past the halfway point to the next power of two
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"2e-324", 0.0},
      {"3e-324", 4.9406564584124654e-324},
      {"-5e-324", -4.9406564584124654e-324},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: ties to even
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // 0.0 and -0.0 compare equal here, so the sign of a result that underflows to zero is not
    // checked.
    EXPECT_EQ(D(c.in).ToDouble(), c.want);
  }
}

// --- property tests against an independent big-integer reference ---

constexpr int kRefScale = 80;  // every value below is an integer multiple of 10^-80

// One number in two forms: coef × 10^exp feeds the reference, text feeds the parser. They must
// stay equal, or every comparison built on the sample is meaningless.
struct Sample {
  BigInt coef;
  int exp;
  std::string text;
};

// Lengths of 1 to 45 digits fall on both sides of the 128-bit limit, so machine and
// arbitrary-precision coefficients mix within one operation.
Sample RandomSample(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> ndigits(1, 45), digit(0, 9), exp(-20, 20), sign(0, 1);
  std::string digits;
  int n = ndigits(rng);
  for (int i = 0; i < n; ++i) digits += static_cast<char>('0' + digit(rng));
  // cpp_int reads a leading 0 as octal, so leading zeros must go: 0070 becomes 70. The minimum
  // with size - 1 leaves one digit when all are zero, where the search returns npos: 000 becomes
  // 0.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  Sample s{BigInt(digits), exp(rng), ""};
  if (sign(rng)) s.coef = -s.coef;
  s.text = (s.coef < 0 ? "-" : "") + digits + "e" + std::to_string(s.exp);
  return s;
}

// n must not be negative, as the cast would turn it into a huge power. Callers keep to this: the
// lowest exponent scaled is -40, from a product, which gives 10^40.
BigInt Pow10(int n) { return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n)); }

// coef × 10^exp as a multiple of 10^-kRefScale.
BigInt Scaled(const BigInt& coef, int exp) { return coef * Pow10(exp + kRefScale); }

// The decimal's value as a multiple of 10^-kRefScale, read from its text form.
BigInt Scaled(const Decimal& d) {
  // For example -12.50 has two places; without point and sign it is 1250, and the result is -1250
  // × 10^78.
  std::string s = d.String();
  size_t point = s.find('.');
  int frac = 0;
  if (point != std::string::npos) {
    frac = static_cast<int>(s.size() - point - 1);
    s.erase(point, 1);
  }
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  // Removing the point from 0.05 leaves 005, which cpp_int would take as octal.
  s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
  BigInt v(s);
  // Negating a cpp_int gives an expression object, so it is converted to BigInt to give both
  // branches of the conditional one type.
  return (neg ? BigInt(-v) : v) * Pow10(kRefScale - frac);
}

// n ÷ d rounded half away from zero, written as floor((2|n| + |d|) ÷ 2|d|) with the sign put back.
BigInt RoundedQuotient(const BigInt& n, const BigInt& d) {
  BigInt an = abs(n), ad = abs(d);
  // d must not be zero. For -5 ÷ 2 this is (10 + 2) ÷ 4 = 3, returned as -3; for 7 ÷ 3 it is (14 +
  // 3) ÷ 6 = 2 after truncation.
  BigInt q = (2 * an + ad) / (2 * ad);
  return (n < 0) != (d < 0) ? BigInt(-q) : q;
}

TEST(DecimalPropertyTest, RandomDoublesRoundTripExactly) {
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 100000; ++i) {
    // Random bits, not a uniform range, spread the values over all exponents, subnormals included.
    // The patterns that are NaN or infinite are skipped.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    auto d = Decimal::FromDouble(v);
    ASSERT_TRUE(d);
    double back = d->ToDouble();
    // Bits are compared so that not even the last one may differ. A decimal has no negative zero,
    // so -0.0 is expected back as 0.0.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v == 0 ? 0.0 : v)) << v;
  }
  for (int i = 0; i < 20000; ++i) {
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    auto d = Decimal::FromFloat(f);
    ASSERT_TRUE(d);
    ASSERT_EQ(static_cast<float>(d->ToDouble()), f) << f;
  }
}

TEST(DecimalPropertyTest, ArithmeticAgreesWithBigIntegers) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> places(-25, 25);
  for (int i = 0; i < 20000; ++i) {
    Sample a = RandomSample(rng), b = RandomSample(rng);
    SCOPED_TRACE(a.text + " , " + b.text);
    Decimal da = D(a.text), db = D(b.text);
    BigInt sa = Scaled(a.coef, a.exp), sb = Scaled(b.coef, b.exp);

    ASSERT_EQ(Scaled(da.Add(db)), sa + sb);
    ASSERT_EQ(Scaled(da.Sub(db)), sa - sb);
    ASSERT_EQ(Scaled(da.Mul(db)), Scaled(a.coef * b.coef, a.exp + b.exp));
    int want = sa < sb ? -1 : (sa > sb ? 1 : 0);
    ASSERT_EQ(da.Cmp(db), want);

    if (b.coef != 0) {
      // a ÷ b × 10^16 = a.coef × 10^(a.exp − b.exp + 16) ÷ b.coef
      int s = a.exp - b.exp + kDivisionPlaces;
      // A negative s would need a fractional power, so the power of ten moves to the divisor and
      // both sides stay integers.
      BigInt q = s >= 0 ? RoundedQuotient(a.coef * Pow10(s), b.coef)
                        : RoundedQuotient(a.coef, b.coef * Pow10(-s));
      auto got = da.Div(db);
      ASSERT_TRUE(got);
      ASSERT_EQ(Scaled(*got), Scaled(q, -kDivisionPlaces));
    }

    int p = places(rng);
    int shift = a.exp + p;  // the value × 10^p = coef × 10^shift
    // A shift of zero or more means the value has no digits to drop and stays exact. For 1234e-2
    // at one place the shift is -1: 1234 ÷ 10 rounds to 123, that is 12.3.
    BigInt r = shift >= 0 ? a.coef * Pow10(shift) : RoundedQuotient(a.coef, Pow10(-shift));
    ASSERT_EQ(Scaled(da.Round(p)), Scaled(r, -p)) << "places " << p;
  }
}

// Random inputs rarely land exactly on a half; these are built to, at every coefficient size.
TEST(DecimalPropertyTest, ExactHalvesGoAwayFromZero) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    Sample a = RandomSample(rng), c = RandomSample(rng);
    SCOPED_TRACE(a.text + " , " + c.text);
    // a.coef followed by a 5, rounded to drop exactly that digit.
    BigInt half = a.coef * 10 + (a.coef < 0 ? -5 : 5);
    // With coefficient 12 and exponent 3 this is 125e2, and rounding to thousands must give 13e3.
    // A negative coefficient takes -5, since -120 + 5 would be -115 and no longer -12 followed by
    // a 5.
    Decimal h = D(half.str() + "e" + std::to_string(a.exp - 1));
    BigInt away = a.coef + (a.coef < 0 ? -1 : 1);
    ASSERT_EQ(Scaled(h.Round(-a.exp)), Scaled(away, a.exp));

    // (2q+1)·c·10^-16 ÷ 2c = (q + 1/2)·10^-16: a half in the first dropped place of the quotient.
    if (c.coef == 0) continue;
    // The absolute value keeps q + 1 the step away from zero. The sign of c.coef cancels between n
    // and d, so the first quotient is positive: q = 3 and c.coef = -2 give -14 ÷ -4 = 3.5, rounded
    // to 4.
    BigInt q = abs(a.coef);
    BigInt n = (2 * q + 1) * c.coef, d = 2 * c.coef;
    auto got = D(n.str() + "e-16").Div(D(d.str()));
    ASSERT_TRUE(got);
    ASSERT_EQ(Scaled(*got), Scaled(q + 1, -kDivisionPlaces));
    // Negating only the divisor makes the same half negative, so it must go down to -(q + 1).
    got = D(n.str() + "e-16").Div(D(BigInt(-d).str()));
    ASSERT_TRUE(got);
    ASSERT_EQ(Scaled(*got), Scaled(BigInt(-(q + 1)), -kDivisionPlaces));
  }
}

}  // namespace
}  // namespace numberx
