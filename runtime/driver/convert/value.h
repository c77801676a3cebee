// Value: the scaling, clamping, rounding and factor a tag applies to a raw device number.
#pragma once

#include "runtime/driver/entity/tag.h"
#include "runtime/utils/numberx/decimal.h"

namespace convert {

// The processed value of `raw` under the tag's settings, all in exact decimal arithmetic:
// 1. with a `TagValue`: raw clamped to [MinRaw, MaxRaw] (each bound only when set); when all four
//    bounds are set and MaxRaw ≠ MinRaw the result is instead the line through (MinRaw, MinValue) and
//    (MaxRaw, MaxValue) at raw itself, so raw values outside the raw range are extrapolated, not
//    clamped; the division keeps 16 places;
// 2. with `Fixed`: rounded to that many places, halves away from zero (negative: tens, hundreds...);
// 3. with `Mod`: multiplied by it.
// A tag without any of the three returns raw unchanged. Never fails; pure and thread-safe.
numberx::Decimal Value(const entity::Tag& tag, const numberx::Decimal& raw);

}  // namespace convert
