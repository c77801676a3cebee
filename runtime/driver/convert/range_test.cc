/*
 * Checks Range through tables of cases: small builders assemble a range setting, Check runs each
 * row with its value and optional previous value, and the four fields of the result are compared.
 * The tests go from no range and simple bounds, through the precedence of those bounds, to the
 * condition lists of the two methods. Values reach Range as decimals parsed from text, while the
 * settings are doubles.
 */
#include "runtime/driver/convert/range.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace convert {
namespace {

using numberx::Decimal;
using Opt = std::optional<double>;
// nullopt converts to the optional range, text and double fields of a row alike, so one name
// serves those columns.
constexpr auto kNone = std::nullopt;

// Takes for granted that the text parses, so pass number literals only. Text keeps digits that a
// double would lose, as in 0.3000000000000000000001.
Decimal D(std::string_view text) { return Decimal::Parse(text).value(); }

// In the tables "range" goes with `lo` and `hi`, while "greater" and "less" go with `value`; the
// fields a condition does not use stay none.
entity::RangeCondition Cond(std::string mode, std::string condition, Opt lo, Opt hi, Opt value = kNone,
                            bool byDefault = false, std::string label = "") {
  entity::RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(condition);
  c.MinValue = lo;
  c.MaxValue = hi;
  c.Value = value;
  c.DefaultCondition = byDefault;
  c.InvalidType = std::move(label);
  return c;
}

// Works on its own copy, so a condition passed in by name stays usable as a non-default one.
entity::RangeCondition Default(entity::RangeCondition c) {
  c.DefaultCondition = true;
  return c;
}

// Leaves Method and Conditions untouched, so with one bound missing there is no rule left and the
// value passes.
entity::Range Simple(Opt lo, Opt hi, std::string active, Opt fixed = kNone) {
  entity::Range r;
  r.MinValue = lo;
  r.MaxValue = hi;
  r.Active = std::move(active);
  r.FixedValue = fixed;
  r.InvalidAction = "save";  // a simple range never publishes the raw value, even so
  return r;
}

// Leaves the range's own MinValue and MaxValue unset; with both set, Range would decide on them
// and not reach the conditions.
entity::Range Method(std::string method, std::vector<entity::RangeCondition> conditions, std::string active,
                     std::string invalidAction = "", Opt fixed = kNone) {
  entity::Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(conditions);
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalidAction);
  r.FixedValue = fixed;
  return r;
}

// One row of a table. `pre` and `value` are decimal text, and `want` is filled by position, so its
// entries must follow the field order of RangeResult: new value, raw value, label, save flag.
struct Case {
  std::string name;
  std::optional<entity::Range> range;
  std::optional<std::string> pre;
  std::string value;
  RangeResult want;
};

// Runs the rows in order; EXPECT rather than ASSERT lets the other fields and rows still be
// checked after a mismatch.
void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Puts the row's name into failure messages, which would otherwise point at the same few lines
    // for every row.
    SCOPED_TRACE(c.name);
    std::optional<Decimal> pre;
    if (c.pre) pre = D(*c.pre);
    RangeResult got = Range(c.range, pre, D(c.value));
    // Compared without tolerance: the result must be the very double of the literal, and an empty
    // optional equals only another empty one.
    EXPECT_EQ(got.newValue, c.want.newValue);
    EXPECT_EQ(got.rawValue, c.want.rawValue);
    EXPECT_EQ(got.invalidType, c.want.invalidType);
    EXPECT_EQ(got.isSave, c.want.isSave);
  }
}

// Both limits belong to the range, so 0 and 100 pass, while "boundary" turns 100.5 into 100 and -3
// into 0. The value 0.3000000000000000000001 is discarded against a limit of 0.3, though as a
// double it would equal the limit and pass. Letter case counts: "Boundary" is no rule and leaves
// 100.5, and the method "Valid" leaves 5 although its condition ends at 1.
TEST(RangeTest, NoRangeAndSimpleRange) {
  const auto boundary = Simple(0, 100, "boundary");
  Check({
      {"no range", kNone, kNone, "7.5", {7.5, kNone, "", false}},
      {"upper bound included", boundary, kNone, "100", {100, kNone, "", false}},
      {"lower bound included", boundary, kNone, "0", {0, kNone, "", false}},
      {"compared exactly", Simple(0, 0.3, "discard"), kNone, "0.3000000000000000000001", {kNone, kNone, "", false}},
      {"boundary above", boundary, kNone, "100.5", {100, kNone, "", false}},
      {"boundary below", boundary, kNone, "-3", {0, kNone, "", false}},
      {"discard", Simple(0, 100, "discard"), kNone, "100.5", {kNone, kNone, "", false}},
      {"fixed", Simple(0, 100, "fixed", -1), kNone, "100.5", {-1, kNone, "", false}},
      {"fixed without value", Simple(0, 100, "fixed"), kNone, "100.5", {100.5, kNone, "", false}},
      {"latest", Simple(0, 100, "latest"), "42", "100.5", {42, kNone, "", false}},
      {"latest without previous", Simple(0, 100, "latest"), kNone, "100.5", {kNone, kNone, "", false}},
      {"unknown active", Simple(0, 100, "Boundary"), kNone, "100.5", {100.5, kNone, "", false}},
      {"only one bound, no method", Simple(0, kNone, "discard"), kNone, "-50", {-50, kNone, "", false}},
      {"unknown method", Method("Valid", {Cond("number", "range", 0, 1)}, "discard"), kNone, "5",
       {5, kNone, "", false}},
  });
}

// The value 50 breaks the condition 0 to 1, which "discard" would answer with nothing, but lies
// within 0 to 100. Getting 50 back with the save flag false shows that the simple bounds decided.
TEST(RangeTest, SimpleRangeWinsOverConditions) {
  entity::Range r = Method("valid", {Cond("number", "range", 0, 1)}, "discard");
  r.MinValue = 0;
  r.MaxValue = 100;
  Check({{"inside the simple range", r, kNone, "50", {50, kNone, "", false}}});
}

// One condition that holds is enough: 25 passes by 20 to 30 although the default 0 to 10 fails.
// When none holds, "boundary" uses the last default: 15 is above 0 to 10 but below 20 to 30, so it
// becomes 20. Without a default, or with the crossed limit missing, nothing is published, yet the
// save flag stays true.
TEST(RangeTest, ValidConditions) {
  const auto zeroToTen = Default(Cond("number", "range", 0, 10));
  // Rate limits are percentages of the previous value: from 200, the limits -10 and 10 allow 180
  // to 220, so 250 becomes 220 and 170 becomes 180. A previous value of 0 gives no rate, so the
  // condition is skipped and 250 passes.
  const auto rate = Default(Cond("rate", "range", -10, 10));
  // Delta limits are distances from the previous value: from 100, 104 holds, 110 becomes 105 and
  // 90 becomes 95. Without a previous value the condition is skipped.
  const auto delta = Default(Cond("delta", "range", -5, 5));
  // Two fallbacks are the reverse of the simple range: "fixed" without a value publishes nothing
  // here, and "latest" without a previous value publishes the checked value, 12.
  Check({
      {"no conditions", Method("valid", {}, "discard"), kNone, "5", {5, kNone, "", true}},
      {"holds", Method("valid", {zeroToTen}, "boundary"), kNone, "5", {5, kNone, "", true}},
      {"second holds", Method("valid", {zeroToTen, Cond("number", "range", 20, 30)}, "discard"), kNone, "25",
       {25, kNone, "", true}},
      {"boundary above", Method("valid", {zeroToTen}, "boundary"), kNone, "12", {10, kNone, "", true}},
      {"boundary below, saved raw", Method("valid", {zeroToTen}, "boundary", "save"), kNone, "-1",
       {0, -1, "", true}},
      {"boundary above, saved raw", Method("valid", {zeroToTen}, "boundary", "save"), kNone, "12",
       {10, 12, "", true}},
      {"last default wins",
       Method("valid", {zeroToTen, Default(Cond("number", "range", 20, 30))}, "boundary"), kNone, "15",
       {20, kNone, "", true}},
      {"no default", Method("valid", {Cond("number", "range", 0, 10)}, "boundary"), kNone, "12",
       {kNone, kNone, "", true}},
      {"default without upper bound",
       Method("valid", {Default(Cond("number", "range", 0, kNone))}, "boundary"), kNone, "12",
       {kNone, kNone, "", true}},
      {"number greater default", Method("valid", {Default(Cond("number", "greater", kNone, kNone, 0))}, "boundary"),
       kNone, "-3", {0, kNone, "", true}},
      {"number less default, no value", Method("valid", {Default(Cond("number", "less", kNone, kNone))}, "boundary"),
       kNone, "-3", {kNone, kNone, "", true}},
      {"unknown condition", Method("valid", {Default(Cond("number", "between", 0, 10))}, "boundary"), kNone, "5",
       {kNone, kNone, "", true}},
      {"unknown mode", Method("valid", {Default(Cond("Number", "range", 0, 10))}, "boundary"), kNone, "5",
       {kNone, kNone, "", true}},
      {"fixed", Method("valid", {zeroToTen}, "fixed", "", 7), kNone, "12", {7, kNone, "", true}},
      {"fixed without value", Method("valid", {zeroToTen}, "fixed"), kNone, "12", {kNone, kNone, "", true}},
      {"discard, saved raw", Method("valid", {zeroToTen}, "discard", "save"), kNone, "12", {kNone, 12, "", true}},
      {"latest", Method("valid", {zeroToTen}, "latest"), "3", "12", {3, kNone, "", true}},
      {"latest without previous publishes the value", Method("valid", {zeroToTen}, "latest"), kNone, "12",
       {12, kNone, "", true}},
      {"unknown active", Method("valid", {zeroToTen}, "keep"), kNone, "12", {kNone, kNone, "", true}},
      {"delta without previous is skipped", Method("valid", {delta}, "latest"), kNone, "12", {12, kNone, "", true}},
      {"delta holds", Method("valid", {delta}, "boundary"), "100", "104", {104, kNone, "", true}},
      {"delta boundary above", Method("valid", {delta}, "boundary"), "100", "110", {105, kNone, "", true}},
      {"delta boundary below", Method("valid", {delta}, "boundary"), "100", "90", {95, kNone, "", true}},
      {"delta boundary without previous", Method("valid", {delta}, "boundary"), kNone, "90", {90, kNone, "", true}},
      {"delta greater boundary", Method("valid", {Default(Cond("delta", "greater", kNone, kNone, 5))}, "boundary"),
       "100", "103", {105, kNone, "", true}},
      {"rate holds", Method("valid", {rate}, "boundary"), "200", "210", {210, kNone, "", true}},
      {"rate boundary rise", Method("valid", {rate}, "boundary"), "200", "250", {220, kNone, "", true}},
      {"rate boundary fall", Method("valid", {rate}, "boundary"), "200", "170", {180, kNone, "", true}},
      {"rate skipped at previous 0", Method("valid", {rate}, "boundary"), "0", "250", {250, kNone, "", true}},
      {"rate less boundary", Method("valid", {Default(Cond("rate", "less", kNone, kNone, -50))}, "boundary"), "80",
       "100", {40, kNone, "", true}},
      {"rate boundary in exact decimals", Method("valid", {Default(Cond("rate", "range", -10, 0.1))}, "boundary"),
       "0.3", "1", {0.3003, kNone, "", true}},
  });
}

// Here a condition that holds marks the value as invalid: 150 is above 100 and is labelled "high".
// The first match in list order wins, so a later default condition above 120 does not relabel it.
// When no condition holds, or the only one is skipped, the value passes with an empty label and
// the save flag still true.
TEST(RangeTest, InvalidConditions) {
  const auto high = Cond("number", "greater", kNone, kNone, 100, false, "high");
  const auto low = Cond("number", "less", kNone, kNone, 0, false, "low");
  // The action "save" hands back the raw value beside the empty new one: 160 after 100 is a rise
  // of 60 percent, over the limit of 50, so 160 returns as the raw value.
  Check({
      {"no conditions", Method("invalid", {}, "discard"), kNone, "5", {5, kNone, "", true}},
      {"none holds", Method("invalid", {high, low}, "discard"), kNone, "50", {50, kNone, "", true}},
      {"high", Method("invalid", {high, low}, "discard"), kNone, "150", {kNone, kNone, "high", true}},
      {"low", Method("invalid", {high, low}, "discard"), kNone, "-1", {kNone, kNone, "low", true}},
      {"boundary publishes nothing but the label", Method("invalid", {high, low}, "boundary"), kNone, "150",
       {kNone, kNone, "high", true}},
      {"saved raw", Method("invalid", {high, low}, "discard", "save"), kNone, "150", {kNone, 150, "high", true}},
      {"first match wins", Method("invalid", {high, Cond("number", "greater", kNone, kNone, 120, true, "very")},
                                  "discard"),
       kNone, "150", {kNone, kNone, "high", true}},
      {"fixed", Method("invalid", {high}, "fixed", "", -1), kNone, "150", {-1, kNone, "high", true}},
      {"latest", Method("invalid", {high}, "latest"), "80", "150", {80, kNone, "high", true}},
      {"latest without previous", Method("invalid", {high}, "latest"), kNone, "150", {150, kNone, "high", true}},
      {"unknown active", Method("invalid", {high}, "Discard"), kNone, "150", {kNone, kNone, "high", true}},
      {"range holds", Method("invalid", {Cond("number", "range", 40, 60, kNone, false, "band")}, "discard"), kNone,
       "60", {kNone, kNone, "band", true}},
      {"delta skipped without previous",
       Method("invalid", {Cond("delta", "greater", kNone, kNone, 10, false, "jump")}, "discard"), kNone, "500",
       {500, kNone, "", true}},
      {"delta", Method("invalid", {Cond("delta", "greater", kNone, kNone, 10, false, "jump")}, "discard"), "480",
       "500", {kNone, kNone, "jump", true}},
      {"rate", Method("invalid", {Cond("rate", "greater", kNone, kNone, 50, false, "surge")}, "discard", "save"),
       "100", "160", {kNone, 160, "surge", true}},
      {"rate skipped at previous 0",
       Method("invalid", {Cond("rate", "greater", kNone, kNone, 50, false, "surge")}, "discard"), "0", "160",
       {160, kNone, "", true}},
  });
}

}  // namespace
}  // namespace convert
