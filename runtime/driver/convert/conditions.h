// The condition lists of a range: method "valid" and method "invalid".
#pragma once

#include <optional>

#include "runtime/driver/convert/range.h"

namespace convert {

// The conditions describe valid values; an invalid value is replaced as `Active` says, "boundary"
// by the limit of the default condition that it crossed.
RangeResult CheckValid(const entity::Range& range, const std::optional<numberx::Decimal>& preVal,
                       const numberx::Decimal& raw);

// The conditions describe invalid values; the first that holds labels the value with its
// `InvalidType`.
RangeResult CheckInvalid(const entity::Range& range, const std::optional<numberx::Decimal>& preVal,
                         const numberx::Decimal& raw);

}  // namespace convert
