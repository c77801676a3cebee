// Range: the validity check of a processed value and what is published in place of an invalid one.
#pragma once

#include <optional>
#include <string>

#include "runtime/driver/entity/tag.h"
#include "runtime/utils/numberx/decimal.h"

namespace convert {

// What the check decided for one value.
struct RangeResult {
  std::optional<double> newValue;  // what to publish under the tag's id; none: publish nothing
  std::optional<double> rawValue;  // the invalid value itself, to publish beside it ("save")
  std::string invalidType;         // label of the "invalid" condition that matched, else empty
  bool isSave = false;             // newValue becomes the tag's previous value
};

// Checks `value` (the output of Value) against the tag's range settings; `preVal` is the tag's
// previous value when there is one. Without settings the value passes. A simple range (both
// `minValue` and `maxValue` set) never asks to save; method "valid" and "invalid" always do. Texts
// of the settings are compared exactly; an unknown text matches no rule. Never fails; pure and
// thread-safe.
RangeResult Range(const std::optional<entity::Range>& range, const std::optional<numberx::Decimal>& preVal,
                  const numberx::Decimal& value);

}  // namespace convert
