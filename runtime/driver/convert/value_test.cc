/*
 * Checks Value with a table of tags and raw numbers, and then with settings that are not finite.
 * Inputs and expected results are decimal text, so a case can demand an exact result.
 */
#include "runtime/driver/convert/value.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace convert {
namespace {

using numberx::Decimal;
using Opt = std::optional<double>;

Decimal D(std::string_view text) { return Decimal::Parse(text).value(); }

// Creates the TagValue even when all its bounds are none, so the scaling step runs on it; a
// default Tag skips that step.
entity::Tag Scaled(Opt minRaw, Opt maxRaw, Opt minValue, Opt maxValue) {
  entity::Tag tag;
  tag.TagValue.emplace();
  tag.TagValue->MinRaw = minRaw;
  tag.TagValue->MaxRaw = maxRaw;
  tag.TagValue->MinValue = minValue;
  tag.TagValue->MaxValue = maxValue;
  return tag;
}

// Sets both fields, so leaving out `mod` also clears a factor the given tag had.
entity::Tag With(entity::Tag tag, std::optional<int32_t> fixed, Opt mod = std::nullopt) {
  tag.Fixed = fixed;
  tag.Mod = mod;
  return tag;
}

// The rows cover each step alone and then in combination. Raw 13 on the 4 to 20 scale gives 9/16 ×
// 100 = 56.25, rounds to 56 and times 10 becomes 560.
TEST(ValueTest, ScalesClampsRoundsAndMultiplies) {
  const entity::Tag current = Scaled(4, 20, 0, 100);  // a 4-20 mA loop onto 0-100 %
  const entity::Tag clampOnly = Scaled(0, 100, std::nullopt, std::nullopt);
  // Equal raw bounds define no line, so the tag only clamps: 7 and 12 both become 10, and the
  // value bounds play no part.
  const entity::Tag flat = Scaled(10, 10, 0, 100);
  // One third does not end in decimals, which shows where the division cuts off.
  const entity::Tag third = Scaled(0, 3, 0, 1);
  struct Case {
    std::string name;
    entity::Tag tag;
    std::string raw, want;
  };
  std::vector<Case> cases = {
      {"no settings", entity::Tag{}, "1.23456789", "1.23456789"},
      {"scaled mid", current, "12", "50"},
      {"scaled low end", current, "4", "0"},
      {"extrapolated above", current, "24", "125"},
      {"extrapolated below", current, "2", "-12.5"},
      {"falling line", Scaled(4, 20, 100, 0), "8", "75"},
      {"exact, not binary", Scaled(0, 1, 0, 10), "0.3", "3"},
      {"clamped above", clampOnly, "150", "100"},
      {"clamped below", clampOnly, "-5", "0"},
      {"inside clamp", clampOnly, "42.5", "42.5"},
      {"only lower bound", Scaled(0, std::nullopt, 0, 100), "-3", "0"},
      {"only lower bound, above", Scaled(0, std::nullopt, 0, 100), "500", "500"},
      {"equal raw bounds clamp low", flat, "7", "10"},
      {"equal raw bounds clamp high", flat, "12", "10"},
      {"quotient at 16 places", third, "1", "0.3333333333333333"},
      {"quotient then fixed", With(third, 2), "1", "0.33"},
      {"scaled then fixed", With(current, 1), "5", "6.3"},
      {"fixed 0 half up", With({}, 0), "2.5", "3"},
      {"fixed 0 half down", With({}, 0), "-2.5", "-3"},
      {"fixed 1", With({}, 1), "2.25", "2.3"},
      {"fixed 1 negative", With({}, 1), "-2.25", "-2.3"},
      {"fixed -2", With({}, -2), "1234", "1200"},
      {"fixed -2 half", With({}, -2), "1250", "1300"},
      {"mod after fixed", With({}, 0, 0.1), "25.4", "2.5"},
      {"mod alone", With({}, std::nullopt, 0.5), "3", "1.5"},
      {"scale, fixed, mod", With(current, 0, 10), "13", "560"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decimal got = Value(c.tag, D(c.raw));
    EXPECT_EQ(got, D(c.want)) << got.String();
    // The double is what gets published elsewhere in this module, so it must match as well as the
    // decimal.
    EXPECT_EQ(got.ToDouble(), D(c.want).ToDouble());
  }
}

// With MaxRaw a NaN only the lower bound is left: 250 passes unscaled and -1 is raised to 0. The
// infinite factor is ignored rather than multiplied in.
TEST(ValueTest, NonFiniteSettingCountsAsAbsent) {
  entity::Tag tag = Scaled(0, std::numeric_limits<double>::quiet_NaN(), 0, 100);
  tag.Mod = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Value(tag, D("250")), D("250"));
  EXPECT_EQ(Value(tag, D("-1")), D("0"));
}

}  // namespace
}  // namespace convert
