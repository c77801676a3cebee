// Tag: one configured data point with its value-processing settings (scaling, rounding, factor,
// range check). Read from the driver-instance configuration, where its keys sit at the top level of
// each configured tag; never changed after reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"

namespace entity {

// Text kinds of the range settings. Values are compared exactly, letter case included; an unknown
// value is kept as read and matches no rule.
using RangeMethod = std::string;
using Active = std::string;
using InvalidAction = std::string;
using ConditionMode = std::string;
using Condition = std::string;

inline constexpr std::string_view kRangeMethodValid = "valid";      // conditions describe valid values
inline constexpr std::string_view kRangeMethodInvalid = "invalid";  // conditions describe invalid values
inline constexpr std::string_view kActiveFixed = "fixed";
inline constexpr std::string_view kActiveLatest = "latest";
inline constexpr std::string_view kActiveDiscard = "discard";
inline constexpr std::string_view kActiveBoundary = "boundary";
inline constexpr std::string_view kInvalidActionSave = "save";
inline constexpr std::string_view kConditionModeNumber = "number";
inline constexpr std::string_view kConditionModeDelta = "delta";
inline constexpr std::string_view kConditionModeRate = "rate";
inline constexpr std::string_view kConditionRange = "range";
inline constexpr std::string_view kConditionGreater = "greater";
inline constexpr std::string_view kConditionLess = "less";

// Linear scaling of raw values; the raw bounds also clamp.
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

struct Range {
  RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;
};

struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;  // decimal places to round to
  std::optional<double> Mod;     // factor applied after rounding
  std::optional<entity::Range> Range;
};

constexpr auto JsonFields(const TagValue*) {
  using base::json::Field;
  return base::json::Record("TagValue", Field("minValue", &TagValue::MinValue), Field("maxValue", &TagValue::MaxValue),
                            Field("minRaw", &TagValue::MinRaw), Field("maxRaw", &TagValue::MaxRaw));
}

constexpr auto JsonFields(const RangeCondition*) {
  using base::json::Field;
  return base::json::Record("RangeCondition", Field("mode", &RangeCondition::Mode),
                            Field("condition", &RangeCondition::Condition),
                            Field("minValue", &RangeCondition::MinValue), Field("maxValue", &RangeCondition::MaxValue),
                            Field("value", &RangeCondition::Value),
                            Field("defaultCondition", &RangeCondition::DefaultCondition),
                            Field("invalidType", &RangeCondition::InvalidType));
}

constexpr auto JsonFields(const Range*) {
  using base::json::Field;
  return base::json::Record("Range", Field("method", &Range::Method), Field("minValue", &Range::MinValue),
                            Field("maxValue", &Range::MaxValue), Field("conditions", &Range::Conditions),
                            Field("active", &Range::Active), Field("fixedValue", &Range::FixedValue),
                            Field("invalidAction", &Range::InvalidAction));
}

constexpr auto JsonFields(const Tag*) {
  using base::json::Field;
  return base::json::Record("Tag", Field("id", &Tag::ID), Field("name", &Tag::Name), Field("tagValue", &Tag::TagValue),
                            Field("fixed", &Tag::Fixed), Field("mod", &Tag::Mod), Field("range", &Tag::Range));
}

}  // namespace entity
