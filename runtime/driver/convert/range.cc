/*
 * Settles what is published for one processed value. A missing range lets it pass, two usable
 * bounds on the range decide it here, and otherwise the method text hands it to CheckValid or
 * CheckInvalid. The first rule that applies returns, so the range's own bounds hide its condition
 * list.
 */
#include "runtime/driver/convert/range.h"

#include "runtime/driver/convert/conditions.h"
#include "runtime/driver/convert/settings.h"

namespace convert {

namespace {

RangeResult Pass(const numberx::Decimal& raw) { return {raw.ToDouble(), std::nullopt, "", false}; }
RangeResult Publish(std::optional<double> v) { return {v, std::nullopt, "", false}; }

// Both bounds set: the value passes inside them, else `Active` decides what replaces it.
RangeResult CheckSimple(const entity::Range& range, const numberx::Decimal& minValue,
                        const numberx::Decimal& maxValue, const std::optional<numberx::Decimal>& preVal,
                        const numberx::Decimal& raw) {
  if (minValue <= raw && raw <= maxValue) return Pass(raw);
  const std::string& active = range.Active;
  // Without a FixedValue the outside value goes out as it is: 100.5 against 0 to 100 stays 100.5.
  if (active == entity::kActiveFixed) return range.FixedValue ? Publish(range.FixedValue) : Pass(raw);
  if (active == entity::kActiveLatest) return Publish(preVal ? std::optional(preVal->ToDouble()) : std::nullopt);
  if (active == entity::kActiveDiscard) return Publish(std::nullopt);
  // Only an outside value gets here, so one that is not below the minimum is above the maximum.
  if (active == entity::kActiveBoundary) return Publish(raw < minValue ? minValue.ToDouble() : maxValue.ToDouble());
  return Pass(raw);
}

}  // namespace

RangeResult Range(const std::optional<entity::Range>& range, const std::optional<numberx::Decimal>& preVal,
                  const numberx::Decimal& value) {
  if (!range) return Pass(value);
  // A bound that is absent or not finite comes back empty, and one empty bound is enough to skip
  // the simple check.
  auto minValue = Setting(range->MinValue), maxValue = Setting(range->MaxValue);
  if (minValue && maxValue) return CheckSimple(*range, *minValue, *maxValue, preVal, value);
  if (range->Method == entity::kRangeMethodValid) return CheckValid(*range, preVal, value);
  if (range->Method == entity::kRangeMethodInvalid) return CheckInvalid(*range, preVal, value);
  return Pass(value);
}

}  // namespace convert
