/*
 * Converts a driver value to a published one in two steps. Classify first flattens the variant
 * into a Plain, which records the kind and the matching payload, and then GetValueByType picks
 * ToFloat, ToInteger, ToBoolean or ToText by the target name, or applies its own rule when no name
 * matches. Texts bound for a number or boolean go through ParseNumber, whose reason is wrapped
 * with the text and the target. Nothing is shared between calls: a Plain lives on the stack and
 * borrows from the argument.
 */
#include "runtime/driver/convert/by_type.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace convert {

namespace {

// A value reduced to what the conversions tell apart; a reference is followed.
struct Plain {
  enum class Kind { kOther, kText, kBool, kInt, kUint, kFloat32, kFloat64 };
  Kind kind = Kind::kOther;
  // Points into the Any given to Classify, so a Plain must not outlive that Any.
  const std::string* text = nullptr;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  // Kept beside the widened copy because ToText needs the float's own digits: 0.1f prints as
  // "0.1", but widened to double it would print as 0.10000000149011612.
  float f = 0;   // kFloat32
  double d = 0;  // kFloat32 (widened) and kFloat64

  bool IsFloat() const { return kind == Kind::kFloat32 || kind == Kind::kFloat64; }
};

Plain Classify(const entity::Any& v) {
  Plain p;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          p.kind = Plain::Kind::kText;
          p.text = &x;
        } else if constexpr (std::is_same_v<T, bool>) {
          // Must be tested before the integral branches: bool is an unsigned integral type in C++
          // and would otherwise be classified as kUint.
          p.kind = Plain::Kind::kBool;
          p.b = x;
        } else if constexpr (std::is_same_v<T, float>) {
          p.kind = Plain::Kind::kFloat32;
          p.f = x;
          p.d = x;
        } else if constexpr (std::is_same_v<T, double>) {
          p.kind = Plain::Kind::kFloat64;
          p.d = x;
        } else if constexpr (std::is_same_v<T, entity::DoubleRef>) {
          // An empty reference leaves the kind at kOther, so it fails like nil instead of being
          // dereferenced.
          if (x) {
            p.kind = Plain::Kind::kFloat64;
            p.d = *x;
          }
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          p.kind = Plain::Kind::kInt;
          p.i = x;
        } else if constexpr (std::is_integral_v<T>) {
          p.kind = Plain::Kind::kUint;
          p.u = x;
        }
      },
      v.variant());
  return p;
}

// What an unreadable number text gives as the reason.
std::string ParseError(std::string_view text, std::errc ec) {
  return fmt::format("parsing \"{}\": {}", text, ec == std::errc::result_out_of_range ? "value out of range"
                                                                                     : "invalid syntax");
}

// The whole text as a number of type N (a leading '+' allowed); the reason when it is not one.
template <typename N>
base::Result<N> ParseNumber(std::string_view text) {
  std::string_view digits = text;
  // from_chars rejects a leading '+', so one is dropped. "+-5" keeps its plus and therefore fails,
  // as does a lone "+".
  if (!digits.empty() && digits.front() == '+' && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  N out{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // from_chars stops at the first character it cannot use and still reports success: "1.5x" yields
  // 1.5 with "x" left over. Unread characters turn that into a syntax error.
  if (ec == std::errc() && ptr != digits.data() + digits.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return base::Errorf("{}", ParseError(text, ec));
  return out;
}

base::Status TextError(const std::string& text, std::string_view type, const base::Status& reason) {
  return base::Wrapf(reason, "转换值 {} 到 {} 错误,{}", text, type, reason.message());
}

// Call only after IsNumber holds: for a text or kOther the default branch would return a
// meaningless 0. Integers beyond 2^53 may round, so the largest uint64 becomes 2^64.
double AsDouble(const Plain& p) {
  switch (p.kind) {
    case Plain::Kind::kBool: return p.b ? 1 : 0;
    case Plain::Kind::kInt: return static_cast<double>(p.i);
    case Plain::Kind::kUint: return static_cast<double>(p.u);
    default: return p.d;
  }
}

// Booleans count as numbers here, which is what lets them convert to 1 or 0.
bool IsNumber(const Plain& p) { return p.kind != Plain::Kind::kOther && p.kind != Plain::Kind::kText; }

base::Result<entity::Any> ToFloat(const Plain& p) {
  if (p.kind == Plain::Kind::kText) {
    auto d = ParseNumber<double>(*p.text);
    if (!d) return TextError(*p.text, kFieldTypeFloat, d.error());
    return entity::Any(*d);
  }
  if (!IsNumber(p)) return base::Errorf("不能转浮点数,数据类型未知或错误");
  return entity::Any(AsDouble(p));
}

base::Result<entity::Any> ToInteger(const Plain& p) {
  // 2^63 is exact as a double, whereas the largest int64, 2^63 - 1, is not, so the upper bound has
  // to be exclusive.
  constexpr double kTwo63 = 9223372036854775808.0;
  switch (p.kind) {
    case Plain::Kind::kText: {
      auto i = ParseNumber<int64_t>(*p.text);
      // A text must be a whole integer: "4.5" is refused, although the double 4.5 would truncate
      // to 4.
      if (!i) return TextError(*p.text, kFieldTypeInteger, i.error());
      return entity::Any(*i);
    }
    case Plain::Kind::kBool: return entity::Any(int64_t{p.b ? 1 : 0});
    case Plain::Kind::kInt: return entity::Any(p.i);
    case Plain::Kind::kUint: return entity::Any(static_cast<int64_t>(p.u));
    case Plain::Kind::kFloat32:
    case Plain::Kind::kFloat64:
      // Only numbers with an int64 value convert: NaN and numbers past ±2^63 have none.
      if (!(std::fabs(p.d) < kTwo63) && p.d != -kTwo63) break;
      // The range check above makes this cast defined; NaN fails its comparison and has already
      // left through the break.
      return entity::Any(static_cast<int64_t>(p.d));
    case Plain::Kind::kOther: break;
  }
  return base::Errorf("不能转整型,数据类型未知或错误");
}

base::Result<entity::Any> ToBoolean(const Plain& p) {
  if (p.kind == Plain::Kind::kText) {
    // The two exact words are matched first because ParseNumber would refuse them. Other texts are
    // read as numbers, so "0.0" gives 0, "2" gives 1 and "TRUE" is an error.
    if (*p.text == "true") return entity::Any(int64_t{1});
    if (*p.text == "false") return entity::Any(int64_t{0});
    auto d = ParseNumber<double>(*p.text);
    if (!d) return base::Wrapf(d.error(), "转换值 {} 解析浮点到 {} 错误,{}", *p.text, kFieldTypeBoolean, d.error().message());
    return entity::Any(int64_t{*d != 0 ? 1 : 0});
  }
  if (!IsNumber(p)) return base::Errorf("不能转布尔类型,数据类型未知或错误");
  bool nonZero = p.kind == Plain::Kind::kBool ? p.b
                 : p.kind == Plain::Kind::kInt ? p.i != 0
                 : p.kind == Plain::Kind::kUint ? p.u != 0
                                                : p.d != 0;
  return entity::Any(int64_t{nonZero ? 1 : 0});
}

template <typename F>
std::string FixedText(F v) {
  char buf[400];  // the longest fixed-point double (about 330 characters) fits
  // Without a precision, to_chars writes the fewest digits that read back as the same F, so the
  // template type decides the text. It adds no terminator; res.ptr marks the end.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

base::Result<entity::Any> ToText(const Plain& p) {
  switch (p.kind) {
    case Plain::Kind::kText: return entity::Any(*p.text);
    case Plain::Kind::kBool: return entity::Any(std::string(p.b ? "1" : "0"));
    case Plain::Kind::kInt: return entity::Any(std::to_string(p.i));
    case Plain::Kind::kUint: return entity::Any(std::to_string(p.u));
    case Plain::Kind::kFloat32: return entity::Any(FixedText(p.f));
    case Plain::Kind::kFloat64: return entity::Any(FixedText(p.d));
    case Plain::Kind::kOther: break;
  }
  return base::Errorf("不能转字符串,数据类型未知或错误");
}

}  // namespace

std::string_view FieldTypeName(std::string_view type) {
  for (std::string_view t : {kFieldTypeString, kFieldTypeBoolean, kFieldTypeInteger, kFieldTypeFloat}) {
    // Returns the constant rather than the argument, so the view stays valid after the caller's
    // string is gone.
    if (type == t) return t;
  }
  return "UNKNOWN";
}

base::Result<entity::Any> GetValueByType(std::string_view type, const entity::Any& v) {
  Plain p = Classify(v);
  // Names match exactly, including case: "Float" reaches none of these branches and is handled as
  // no target type.
  if (type == kFieldTypeFloat) return ToFloat(p);
  if (type == kFieldTypeInteger) return ToInteger(p);
  if (type == kFieldTypeBoolean) return ToBoolean(p);
  if (type == kFieldTypeString) return ToText(p);
  if (p.kind == Plain::Kind::kText) return v;
  if (!IsNumber(p)) {
    return base::Errorf("数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool");
  }
  return entity::Any(AsDouble(p));
}

}  // namespace convert
