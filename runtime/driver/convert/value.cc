/*
 * Processes a raw number in a fixed order, scaling, rounding, then the factor, so the factor acts
 * on the rounded number: 25.4 with 0 places and factor 0.1 gives 2.5.
 */
#include "runtime/driver/convert/value.h"

#include "runtime/driver/convert/settings.h"

namespace convert {

namespace {

numberx::Decimal Scale(const entity::TagValue& tv, const numberx::Decimal& raw) {
  auto minRaw = Setting(tv.MinRaw), maxRaw = Setting(tv.MaxRaw);
  numberx::Decimal clamped = raw;
  if (minRaw && raw < *minRaw) clamped = *minRaw;
  if (maxRaw && clamped > *maxRaw) clamped = *maxRaw;
  // Equal raw bounds span no line and would make the divisor below zero.
  if (!minRaw || !maxRaw || *minRaw == *maxRaw) return clamped;
  auto minValue = Setting(tv.MinValue), maxValue = Setting(tv.MaxValue);
  if (!minValue || !maxValue) return clamped;
  // The divisor is not zero: MaxRaw ≠ MinRaw was checked above.
  numberx::Decimal share = raw.Sub(*minRaw).Div(maxRaw->Sub(*minRaw)).value();
  // With 4 to 20 mapped onto 0 to 100, raw 5 gives 1/16 × 100 + 0 = 6.25.
  return share.Mul(maxValue->Sub(*minValue)).Add(*minValue);
}

}  // namespace

numberx::Decimal Value(const entity::Tag& tag, const numberx::Decimal& raw) {
  numberx::Decimal v = tag.TagValue ? Scale(*tag.TagValue, raw) : raw;
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (auto mod = Setting(tag.Mod)) v = v.Mul(*mod);
  return v;
}

}  // namespace convert
