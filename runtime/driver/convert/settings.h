// Settings of a tag as exact decimals: the one way this module brings configured doubles into
// decimal arithmetic.
#pragma once

#include <optional>

#include "runtime/utils/numberx/decimal.h"

namespace convert {

// The decimal of a configured number's shortest text; none when the setting is absent. Settings
// read from JSON are always finite; a NaN or infinity put into a record by code has no decimal and
// counts as absent, so the processing never stops on it.
std::optional<numberx::Decimal> Setting(const std::optional<double>& v);

}  // namespace convert
