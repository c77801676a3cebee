#include "runtime/utils/numberx/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/multiprecision/cpp_int.hpp>

namespace numberx {

namespace mp = boost::multiprecision;
using BigInt = mp::cpp_int;
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

struct Decimal::Big {
  BigInt v;
};

namespace {

constexpr int kMaxPow10 = 38;  // 10^38 < 2^127 <= 10^39
constexpr Int128 kInt128Min = -(Int128(1) << 126) * 2;
constexpr UInt128 kTwo53 = UInt128(1) << 53;
// Exponents a parsed text may produce; far beyond any double, small enough that aligning two
// parsed values stays cheap.
constexpr int64_t kMaxParsedExponent = 10000;

constexpr std::array<UInt128, kMaxPow10 + 1> MakePow10() {
  std::array<UInt128, kMaxPow10 + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow10; ++i) t[i] = t[i - 1] * 10;
  return t;
}
constexpr std::array<UInt128, kMaxPow10 + 1> kPow10 = MakePow10();

constexpr std::array<double, 23> kExactPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

UInt128 Magnitude(Int128 v) { return v < 0 ? UInt128(0) - UInt128(v) : UInt128(v); }

int Digits(UInt128 m) {
  int n = 1;
  while (n <= kMaxPow10 && m >= kPow10[n]) ++n;
  return n;
}

BigInt ToBig(UInt128 m) {
  BigInt b = static_cast<uint64_t>(m >> 64);
  b <<= 64;
  b |= static_cast<uint64_t>(m);
  return b;
}

BigInt ToBig(Int128 v) {
  BigInt b = ToBig(Magnitude(v));
  return v < 0 ? BigInt(-b) : b;
}

// Alignments wider than this many digits are not carried out: the operand that far below the other
// is dropped from a sum (its share is beyond any precision a value is shown or used with), and a
// quotient that would need them is refused. Parsed values and values from doubles are never that far
// apart; only extreme rounding places or long chains of products get there.
constexpr int64_t kMaxAlignment = 20000;

// 10^n for 0 <= n <= kMaxAlignment + kDivisionPlaces (callers check the bound).
BigInt Pow10Big(int64_t n) { return mp::pow(BigInt(10), static_cast<unsigned>(n)); }

std::string DigitsOf(UInt128 m) {
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  return std::string(p, buf + sizeof buf);
}

// c × 10^k for k >= 0, when it fits a 128-bit coefficient.
bool ScaleUp(Int128 c, int64_t k, Int128* out) {
  if (c == 0 || k == 0) {  // the usual case: operands already share an exponent
    *out = c;
    return true;
  }
  if (k > kMaxPow10) return false;
  return !__builtin_mul_overflow(c, static_cast<Int128>(kPow10[k]), out) && *out != kInt128Min;
}

// n ÷ d with halves away from zero, on magnitudes.
UInt128 DivRoundHalfUp(UInt128 n, UInt128 d) {
  if ((n >> 64) == 0 && (d >> 64) == 0) {  // the common case: one 64-bit division
    uint64_t n64 = static_cast<uint64_t>(n), d64 = static_cast<uint64_t>(d);
    uint64_t q = n64 / d64, r = n64 % d64;
    return r >= d64 - r ? q + 1 : q;
  }
  UInt128 q = n / d, r = n % d;
  return r >= d - r ? q + 1 : q;
}

BigInt DivRoundHalfAway(const BigInt& n, const BigInt& d) {
  BigInt q, r;
  mp::divide_qr(n, d, q, r);  // truncates toward zero; r takes n's sign
  BigInt r2 = mp::abs(r);
  r2 <<= 1;
  if (r2 >= mp::abs(d)) q += (n.sign() < 0) != (d.sign() < 0) ? -1 : 1;
  return q;
}

int BigDigits(const BigInt& v) {
  if (v.is_zero()) return 1;
  std::string s = BigInt(mp::abs(v)).str();
  return static_cast<int>(s.size());
}

}  // namespace

// Internal operations with access to the representation.
struct Ops {
  static bool IsBig(const Decimal& d) { return d.big_ != nullptr; }

  static BigInt Coef(const Decimal& d) { return d.big_ ? d.big_->v : ToBig(d.small_); }

  // A decimal from a big coefficient, moved back to 128 bits when it fits.
  static Decimal Make(BigInt v, int64_t exp) {
    if (mp::msb(v.is_zero() ? BigInt(1) : BigInt(mp::abs(v))) < 126) {
      BigInt m = mp::abs(v);
      UInt128 mag = (UInt128(static_cast<uint64_t>(m >> 64)) << 64) |
                    static_cast<uint64_t>(m & std::numeric_limits<uint64_t>::max());
      Int128 c = static_cast<Int128>(mag);
      return Decimal(v.sign() < 0 ? Int128(-c) : c, exp);
    }
    return Decimal(std::make_shared<const Decimal::Big>(Decimal::Big{std::move(v)}), exp);
  }

  static Decimal Small(Int128 c, int64_t exp) {
    if (c == kInt128Min) return Make(ToBig(c), exp);
    return Decimal(c, exp);
  }

  // Number of digits of the coefficient's magnitude (1 for zero).
  static int CoefDigits(const Decimal& d) {
    return d.big_ ? BigDigits(d.big_->v) : Digits(Magnitude(d.small_));
  }

  static Decimal Negate(const Decimal& a) {
    if (!IsBig(a)) return Small(-a.small_, a.exp_);  // a small coefficient is never −2^127: no overflow
    return Make(BigInt(-a.big_->v), a.exp_);
  }

  static Decimal AddSub(const Decimal& a, const Decimal& b, bool subtract) {
    // A zero operand, whatever its exponent, leaves the other as it is.
    if (b.IsZero()) return a;
    if (a.IsZero()) return subtract ? Negate(b) : b;
    int64_t e = std::min(a.exp_, b.exp_);
    if (std::max(a.exp_, b.exp_) - e > kMaxAlignment) {
      // The operand whose leading digit lies lower is negligible unless both lead at the same place,
      // where the coefficients themselves are already as long as the alignment.
      int64_t la = CoefDigits(a) + a.exp_, lb = CoefDigits(b) + b.exp_;
      if (la > lb) return a;
      if (lb > la) return subtract ? Negate(b) : b;
    }
    if (!IsBig(a) && !IsBig(b)) {
      Int128 ca, cb, r;
      if (ScaleUp(a.small_, a.exp_ - e, &ca) && ScaleUp(b.small_, b.exp_ - e, &cb) &&
          !(subtract ? __builtin_sub_overflow(ca, cb, &r) : __builtin_add_overflow(ca, cb, &r))) {
        return Small(r, e);
      }
    }
    BigInt ca = Coef(a) * Pow10Big(a.exp_ - e);
    BigInt cb = Coef(b) * Pow10Big(b.exp_ - e);
    return Make(subtract ? BigInt(ca - cb) : BigInt(ca + cb), e);
  }

  static Decimal Mul(const Decimal& a, const Decimal& b) {
    int64_t e = a.exp_ + b.exp_;
    if (!IsBig(a) && !IsBig(b)) {
      Int128 r;
      if (!__builtin_mul_overflow(a.small_, b.small_, &r)) return Small(r, e);
    }
    return Make(Coef(a) * Coef(b), e);
  }

  static base::Result<Decimal> Div(const Decimal& a, const Decimal& b) {
    constexpr int64_t kExp = -kDivisionPlaces;
    if (a.IsZero()) return Decimal(Int128(0), kExp);
    // a ÷ b × 10^16 = (ca × 10^s) ÷ cb with s = ea − eb + 16.
    int64_t s = a.exp_ - b.exp_ + kDivisionPlaces;
    if (s > kMaxAlignment + kDivisionPlaces || s < -(kMaxAlignment + kDivisionPlaces)) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "除法超出范围: 被除数与除数相差 10^{} 倍", a.exp_ - b.exp_);
    }
    if (!IsBig(a) && !IsBig(b)) {
      UInt128 n = Magnitude(a.small_), d = Magnitude(b.small_);
      bool ok = true;
      if (s >= 0) {
        ok = s <= kMaxPow10 && !__builtin_mul_overflow(n, kPow10[s], &n);
      } else {
        ok = -s <= kMaxPow10 && !__builtin_mul_overflow(d, kPow10[-s], &d);
      }
      if (ok) {
        UInt128 q = DivRoundHalfUp(n, d);
        if (q < (UInt128(1) << 126)) {
          Int128 c = static_cast<Int128>(q);
          return Decimal((a.small_ < 0) != (b.small_ < 0) ? Int128(-c) : c, kExp);
        }
      }
    }
    BigInt n = Coef(a), d = Coef(b);
    if (s >= 0) {
      n *= Pow10Big(s);
    } else {
      d *= Pow10Big(-s);
    }
    return Make(DivRoundHalfAway(n, d), kExp);
  }

  static Decimal Round(const Decimal& a, int32_t places) {
    int64_t target = -static_cast<int64_t>(places);
    if (a.exp_ >= target) return a;
    int64_t k = target - a.exp_;  // digits to drop, > 0
    if (!IsBig(a)) {
      // |c| < 2^127 < 0.5 × 10^39: dropping 39 digits or more always rounds to zero.
      if (k > kMaxPow10) return Decimal(Int128(0), target);
      Int128 c = static_cast<Int128>(DivRoundHalfUp(Magnitude(a.small_), kPow10[k]));
      return Decimal(a.small_ < 0 ? Int128(-c) : c, target);
    }
    if (k > BigDigits(a.big_->v)) return Decimal(Int128(0), target);
    return Make(DivRoundHalfAway(a.big_->v, Pow10Big(k)), target);
  }

  static int Sign(const Decimal& a) {
    if (a.big_) return a.big_->v.sign();
    return a.small_ < 0 ? -1 : (a.small_ > 0 ? 1 : 0);
  }

  static int Cmp(const Decimal& a, const Decimal& b) {
    if (!IsBig(a) && !IsBig(b)) {  // the common case: align in 128 bits when that fits
      int64_t e = std::min(a.exp_, b.exp_);
      Int128 ca, cb;
      if (ScaleUp(a.small_, a.exp_ - e, &ca) && ScaleUp(b.small_, b.exp_ - e, &cb)) {
        return ca < cb ? -1 : (ca > cb ? 1 : 0);
      }
    }
    int sa = Sign(a), sb = Sign(b);
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    // Same sign: the position of the leading digit decides unless it is the same for both.
    int64_t la = CoefDigits(a) + a.exp_, lb = CoefDigits(b) + b.exp_;
    if (la != lb) return (la > lb ? 1 : -1) * sa;
    int64_t e = std::min(a.exp_, b.exp_);
    BigInt ca = Coef(a) * Pow10Big(a.exp_ - e);
    BigInt cb = Coef(b) * Pow10Big(b.exp_ - e);
    return ca.compare(cb) < 0 ? -1 : (ca.compare(cb) > 0 ? 1 : 0);
  }

  static std::string MagnitudeDigits(const Decimal& a) {
    return a.big_ ? BigInt(mp::abs(a.big_->v)).str() : DigitsOf(Magnitude(a.small_));
  }

  static double ToDouble(const Decimal& a) {
    int sign = Sign(a);
    if (sign == 0) return 0.0;
    if (!IsBig(a)) {
      // Both operands exact doubles: one IEEE operation rounds correctly.
      UInt128 m = Magnitude(a.small_);
      if (m < kTwo53 && a.exp_ >= -22 && a.exp_ <= 22) {
        double v = static_cast<double>(static_cast<uint64_t>(m));
        v = a.exp_ >= 0 ? v * kExactPow10[a.exp_] : v / kExactPow10[-a.exp_];
        return sign < 0 ? -v : v;
      }
    }
    std::string text = MagnitudeDigits(a);
    int digits = static_cast<int>(text.size());
    text += 'e';
    text += std::to_string(a.exp_);
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // The value is left untouched on range errors: decide by where the leading digit sits.
      v = digits + a.exp_ > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return sign < 0 ? -v : v;
  }

  static std::string String(const Decimal& a) {
    std::string digits = MagnitudeDigits(a);
    std::string out = Sign(a) < 0 ? "-" : "";
    if (a.exp_ >= 0) {
      out += digits;
      if (Sign(a) != 0) out.append(static_cast<size_t>(a.exp_), '0');
      return out;
    }
    size_t frac = static_cast<size_t>(-a.exp_);
    if (digits.size() > frac) {
      out += digits.substr(0, digits.size() - frac);
      out += '.';
      out += digits.substr(digits.size() - frac);
    } else {
      out += "0.";
      out.append(frac - digits.size(), '0');
      out += digits;
    }
    return out;
  }

  // The coefficient of the digit runs `whole` then `frac` (no sign; leading zeros are plain zeros,
  // never an octal prefix).
  static Decimal FromDigits(std::string_view whole, std::string_view frac, bool negative, int64_t exp) {
    UInt128 m = 0;
    bool fits = true;
    for (std::string_view run : {whole, frac}) {
      for (char ch : run) {
        fits = fits && !__builtin_mul_overflow(m, UInt128(10), &m) &&
               !__builtin_add_overflow(m, UInt128(static_cast<unsigned>(ch - '0')), &m);
      }
    }
    if (fits && m < (UInt128(1) << 126)) {
      Int128 c = static_cast<Int128>(m);
      return Decimal(negative ? Int128(-c) : c, exp);
    }
    std::string digits = std::string(whole) + std::string(frac);
    BigInt v = 0;
    for (size_t i = 0; i < digits.size(); i += 18) {
      std::string_view chunk = std::string_view(digits).substr(i, 18);
      uint64_t part = 0;
      for (char ch : chunk) part = part * 10 + static_cast<unsigned>(ch - '0');
      v *= static_cast<uint64_t>(kPow10[chunk.size()]);
      v += part;
    }
    return Make(negative ? BigInt(-v) : v, exp);
  }
};

Decimal Decimal::FromInt64(int64_t v) { return Decimal(Int128(v), 0); }

namespace {

// Whole numbers below 2^63 are exact as integers; everything else goes through the shortest text.
template <typename Float>
base::Result<Decimal> FromBinary(Float v) {
  if (!std::isfinite(v)) {
    return base::ErrorfCode(base::Code::kInvalidArgument, "值 {} 不是有限数, 不能转为十进制数", v);
  }
  if (v == std::trunc(v) && std::fabs(v) < Float(9.2e18)) {
    return Decimal::FromInt64(static_cast<int64_t>(v));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return Decimal::Parse(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

}  // namespace

base::Result<Decimal> Decimal::FromDouble(double v) { return FromBinary(v); }
base::Result<Decimal> Decimal::FromFloat(float v) { return FromBinary(v); }

base::Result<Decimal> Decimal::Parse(std::string_view text) {
  auto invalid = [&] {
    return base::ErrorfCode(base::Code::kInvalidArgument, "无效的十进制数 '{}'", text);
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  auto digitRun = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return text.substr(start, i - start);
  };
  std::string_view whole = digitRun(), frac;
  if (i < text.size() && text[i] == '.') {
    ++i;
    frac = digitRun();
  }
  if (whole.empty() && frac.empty()) return invalid();
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExp = i < text.size() && (text[i] == '+' || text[i] == '-') && text[i++] == '-';
    std::string_view expDigits = digitRun();
    auto [ptr, ec] = std::from_chars(expDigits.data(), expDigits.data() + expDigits.size(), exp);
    if (expDigits.empty() || ec != std::errc() || exp > kMaxParsedExponent) return invalid();
    if (negativeExp) exp = -exp;
  }
  if (i != text.size()) return invalid();
  exp -= static_cast<int64_t>(frac.size());
  if (exp > kMaxParsedExponent || exp < -kMaxParsedExponent) return invalid();
  return Ops::FromDigits(whole, frac, negative, exp);
}

Decimal Decimal::Add(const Decimal& o) const { return Ops::AddSub(*this, o, false); }
Decimal Decimal::Sub(const Decimal& o) const { return Ops::AddSub(*this, o, true); }
Decimal Decimal::Mul(const Decimal& o) const { return Ops::Mul(*this, o); }

base::Result<Decimal> Decimal::Div(const Decimal& divisor) const {
  if (divisor.IsZero()) return base::ErrorfCode(base::Code::kInvalidArgument, "除数为零");
  return Ops::Div(*this, divisor);
}

Decimal Decimal::Round(int32_t places) const { return Ops::Round(*this, places); }
int Decimal::Cmp(const Decimal& o) const { return Ops::Cmp(*this, o); }
int Decimal::Sign() const { return Ops::Sign(*this); }
double Decimal::ToDouble() const { return Ops::ToDouble(*this); }
std::string Decimal::String() const { return Ops::String(*this); }

}  // namespace numberx
