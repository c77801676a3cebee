/*
 * Turns a configured double into a decimal, giving one empty result for both absent and
 * unconvertible numbers.
 */
#include "runtime/driver/convert/settings.h"

namespace convert {

std::optional<numberx::Decimal> Setting(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  auto d = numberx::Decimal::FromDouble(*v);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace convert
