#include "runtime/driver/convert/conditions.h"

#include <string>

#include "runtime/driver/convert/settings.h"

namespace convert {

namespace {

using numberx::Decimal;
using OptDecimal = std::optional<Decimal>;

const Decimal kHundred = Decimal::FromInt64(100);

// (raw − preVal) ÷ preVal × 100; preVal must not be zero.
Decimal Rate(const Decimal& raw, const Decimal& preVal) {
  return raw.Sub(preVal).Div(preVal).value().Mul(kHundred);
}

// What a condition tests: the value ("number"), its change ("delta") or its percentage change
// ("rate"). None when the condition is skipped: no previous value to compare with, a previous value
// of zero for a rate, or an unknown mode.
OptDecimal Quantity(const entity::RangeCondition& c, const OptDecimal& preVal, const Decimal& raw) {
  if (c.Mode == entity::kConditionModeNumber) return raw;
  if (c.Mode == entity::kConditionModeDelta) return preVal ? OptDecimal(raw.Sub(*preVal)) : std::nullopt;
  if (c.Mode == entity::kConditionModeRate) {
    return preVal && !preVal->IsZero() ? OptDecimal(Rate(raw, *preVal)) : std::nullopt;
  }
  return std::nullopt;
}

// Whether the quantity satisfies the condition; a missing bound or an unknown condition never holds.
bool Holds(const entity::RangeCondition& c, const Decimal& q) {
  if (c.Condition == entity::kConditionRange) {
    auto lo = Setting(c.MinValue), hi = Setting(c.MaxValue);
    return lo && hi && *lo <= q && q <= *hi;
  }
  if (c.Condition == entity::kConditionGreater) {
    auto limit = Setting(c.Value);
    return limit && q > *limit;
  }
  if (c.Condition == entity::kConditionLess) {
    auto limit = Setting(c.Value);
    return limit && q < *limit;
  }
  return false;
}

bool Applies(const entity::RangeCondition& c, const OptDecimal& preVal, const Decimal& raw) {
  OptDecimal q = Quantity(c, preVal, raw);
  return q && Holds(c, *q);
}

std::optional<double> AsDouble(const OptDecimal& d) {
  return d ? std::optional(d->ToDouble()) : std::nullopt;
}

// The limit of D that a quantity crossed, mapped back onto a value by `toValue`; none when D names
// no usable limit.
template <typename ToValue>
OptDecimal CrossedLimit(const entity::RangeCondition& d, const Decimal& q, ToValue toValue) {
  if (d.Condition == entity::kConditionRange) {
    auto lo = Setting(d.MinValue), hi = Setting(d.MaxValue);
    if (!lo || !hi) return std::nullopt;
    if (q < *lo) return toValue(*lo);
    if (q > *hi) return toValue(*hi);
    return std::nullopt;
  }
  if (d.Condition == entity::kConditionGreater || d.Condition == entity::kConditionLess) {
    auto limit = Setting(d.Value);
    return limit ? OptDecimal(toValue(*limit)) : std::nullopt;
  }
  return std::nullopt;
}

// The value at the limit of the default condition D that `raw` crossed. When D compares with a
// previous value that is missing (or zero, for a rate) nothing was crossed and the value stands.
std::optional<double> Boundary(const entity::RangeCondition& d, const OptDecimal& preVal, const Decimal& raw) {
  if (d.Mode == entity::kConditionModeNumber) {
    return AsDouble(CrossedLimit(d, raw, [](const Decimal& limit) { return limit; }));
  }
  if (d.Mode == entity::kConditionModeDelta) {
    if (!preVal) return raw.ToDouble();
    return AsDouble(CrossedLimit(d, raw.Sub(*preVal), [&](const Decimal& limit) { return preVal->Add(limit); }));
  }
  if (d.Mode == entity::kConditionModeRate) {
    if (!preVal || preVal->IsZero()) return raw.ToDouble();
    return AsDouble(CrossedLimit(d, Rate(raw, *preVal), [&](const Decimal& limit) {
      return preVal->Mul(Decimal::FromInt64(1).Add(limit.Div(kHundred).value()));
    }));
  }
  return std::nullopt;
}

// What replaces an invalid value: `FixedValue` for "fixed", the previous value (else the value
// itself) for "latest", `boundary` for "boundary", nothing otherwise. The value itself is kept as
// `rawValue` when `InvalidAction` is "save"; the result is always saved.
RangeResult Replace(const entity::Range& range, const OptDecimal& preVal, double value,
                    std::optional<double> boundary, std::string label) {
  RangeResult r{std::nullopt, std::nullopt, std::move(label), true};
  if (range.InvalidAction == entity::kInvalidActionSave) r.rawValue = value;
  if (range.Active == entity::kActiveFixed) {
    r.newValue = range.FixedValue;
  } else if (range.Active == entity::kActiveLatest) {
    r.newValue = preVal ? preVal->ToDouble() : value;
  } else if (range.Active == entity::kActiveBoundary) {
    r.newValue = boundary;
  }
  return r;
}

}  // namespace

RangeResult CheckValid(const entity::Range& range, const OptDecimal& preVal, const Decimal& raw) {
  const double value = raw.ToDouble();
  const entity::RangeCondition* byDefault = nullptr;
  for (const auto& c : range.Conditions) {
    if (Applies(c, preVal, raw)) return {value, std::nullopt, "", true};
    if (c.DefaultCondition) byDefault = &c;
  }
  if (range.Conditions.empty()) return {value, std::nullopt, "", true};
  std::optional<double> boundary;
  if (range.Active == entity::kActiveBoundary && byDefault != nullptr) boundary = Boundary(*byDefault, preVal, raw);
  return Replace(range, preVal, value, boundary, "");
}

RangeResult CheckInvalid(const entity::Range& range, const OptDecimal& preVal, const Decimal& raw) {
  const double value = raw.ToDouble();
  for (const auto& c : range.Conditions) {
    // The first condition that holds makes the value invalid; "boundary" has no limit to use here.
    if (Applies(c, preVal, raw)) return Replace(range, preVal, value, std::nullopt, c.InvalidType);
  }
  return {value, std::nullopt, "", true};
}

}  // namespace convert
