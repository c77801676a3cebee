/*
 * Table-driven tests of the conversions. Each GetValueByType test hands a list of Case rows to
 * Check, which converts the input and compares either the whole error message or the value
 * together with the type it is held in. The rows concentrate on edges such as integer limits, NaN,
 * rounding, unread characters and empty references. The last test covers FieldTypeName directly,
 * without the table.
 */
#include "runtime/driver/convert/by_type.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace convert {
namespace {

using entity::Any;

struct Case {
  std::string name;
  std::string type;
  Any in;
  // Failing rows pass {} here merely to reach the err field; Check does not read it for them.
  Any want;             // when err is empty
  // Also selects the branch in Check: an empty text means the conversion must succeed.
  std::string err = "";  // the whole expected message
};

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row's name and target type to any failure below, since all rows share the same
    // assertion lines.
    SCOPED_TRACE(c.name + " as '" + c.type + "'");
    auto got = GetValueByType(c.type, c.in);
    if (!c.err.empty()) {
      // ASSERT leaves Check at once, so error() is not called on a success, but the remaining rows
      // of the table are skipped too. The streamed text is evaluated only on failure, when a value
      // is present.
      ASSERT_FALSE(got) << entity::ToString(*got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << entity::ToString(*got);
    // Compares the held alternative as well, so an int64 1 returned where a double 1.0 is due
    // fails here, however the equality above treats the two.
    EXPECT_EQ(got->variant().index(), c.want.variant().index());
  }
}

const std::string kKindError =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";
// All 64 bits set, which tells the conversions apart: 2^64 as a double after rounding, -1 as an
// integer, and the full digits as a text.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The float row expects 0.1f widened, which is not the double 0.1. The row with "Float" shows that
// a name differing only in case selects no target, so int32 7 comes back as 7.0.
TEST(GetValueByTypeTest, WithoutTargetType) {
  Check({
      {"text", "", std::string("abc"), std::string("abc")},
      {"true", "", true, 1.0},
      {"false", "", false, 0.0},
      {"int8", "", int8_t{-5}, -5.0},
      {"uint16", "", uint16_t{65535}, 65535.0},
      {"int64 min", "", kI64Min, -9223372036854775808.0},
      {"uint64 max, unsigned", "", kU64Max, 18446744073709551615.0},
      {"float widened", "", 0.1f, static_cast<double>(0.1f)},
      {"double", "", 2.5, 2.5},
      {"reference", "", entity::MakeDoubleRef(2.5), 2.5},
      {"unknown target type", "Float", int32_t{7}, 7.0},
      {"date-time", "", base::Time{}, {}, kKindError},
      {"bytes", "", base::Bytes::Copy(std::vector<uint8_t>{1, 2}), {}, kKindError},
      {"list", "", entity::AnyList{Any(1.0)}, {}, kKindError},
      {"nil", "", Any(), {}, kKindError},
      {"empty reference", "", entity::DoubleRef(), {}, kKindError},
  });
}

// "+2e3" relies on the plus being stripped before parsing. "1.5x" parses up to the "x" and must
// still fail, while 1e999 is well formed but exceeds the double range, hence its different reason.
TEST(GetValueByTypeTest, ToFloat) {
  Check({
      {"text", "float", std::string("1.5"), 1.5},
      {"text with plus", "float", std::string("+2e3"), 2000.0},
      {"bad text", "float", std::string("abc"), {}, "转换值 abc 到 float 错误,parsing \"abc\": invalid syntax"},
      {"trailing junk", "float", std::string("1.5x"), {}, "转换值 1.5x 到 float 错误,parsing \"1.5x\": invalid syntax"},
      {"too large", "float", std::string("1e999"), {}, "转换值 1e999 到 float 错误,parsing \"1e999\": value out of range"},
      {"boolean", "float", true, 1.0},
      {"uint64", "float", kU64Max, 18446744073709551615.0},
      {"reference", "float", entity::MakeDoubleRef(-0.5), -0.5},
      {"bytes", "float", base::Bytes::Copy(std::vector<uint8_t>{1}), {}, "不能转浮点数,数据类型未知或错误"},
  });
}

TEST(GetValueByTypeTest, ToInteger) {
  // NaN and out-of-range numbers share this message with unsupported kinds, because ToInteger
  // sends them all to the same final return.
  const std::string other = "不能转整型,数据类型未知或错误";
  // The two limit rows fix both ends of the range: -2^63 is accepted and 2^63 is refused. -2.9
  // must give -2, which tells truncation from rounding down.
  Check({
      {"text", "integer", std::string("42"), int64_t{42}},
      {"negative text", "integer", std::string("-7"), int64_t{-7}},
      {"fraction text", "integer", std::string("4.5"), {}, "转换值 4.5 到 integer 错误,parsing \"4.5\": invalid syntax"},
      {"too large text", "integer", std::string("99999999999999999999"), {},
       "转换值 99999999999999999999 到 integer 错误,parsing \"99999999999999999999\": value out of range"},
      {"boolean", "integer", false, int64_t{0}},
      {"uint8", "integer", uint8_t{200}, int64_t{200}},
      {"uint64 reinterpreted", "integer", kU64Max, int64_t{-1}},
      {"double truncated", "integer", -2.9, int64_t{-2}},
      {"float truncated", "integer", 2.9f, int64_t{2}},
      {"lowest int64", "integer", -9223372036854775808.0, kI64Min},
      {"reference", "integer", entity::MakeDoubleRef(7.99), int64_t{7}},
      {"NaN", "integer", kNaN, {}, other},
      {"beyond int64", "integer", 9223372036854775808.0, {}, other},
      {"date-time", "integer", base::Time{}, {}, other},
  });
}

// Expected values are int64 rather than bool, and the type check in Check enforces that. "TRUE" is
// not one of the accepted words, so its error comes from the number parser.
TEST(GetValueByTypeTest, ToBoolean) {
  Check({
      {"true", "boolean", std::string("true"), int64_t{1}},
      {"false", "boolean", std::string("false"), int64_t{0}},
      {"zero text", "boolean", std::string("0.0"), int64_t{0}},
      {"number text", "boolean", std::string("2"), int64_t{1}},
      {"other case", "boolean", std::string("TRUE"), {},
       "转换值 TRUE 解析浮点到 boolean 错误,parsing \"TRUE\": invalid syntax"},
      {"zero double", "boolean", 0.0, int64_t{0}},
      {"negative int", "boolean", int32_t{-3}, int64_t{1}},
      {"zero uint64", "boolean", uint64_t{0}, int64_t{0}},
      {"boolean", "boolean", true, int64_t{1}},
      {"nil", "boolean", Any(), {}, "不能转布尔类型,数据类型未知或错误"},
  });
}

// 0.1f must print its own short form, not the digits of its widened double. 1e21 and 1e-7 must be
// written out without an exponent, and 3.0 without a decimal point.
TEST(GetValueByTypeTest, ToText) {
  Check({
      {"text", "string", std::string("x"), std::string("x")},
      {"boolean", "string", true, std::string("1")},
      {"int", "string", int16_t{-12}, std::string("-12")},
      {"uint64", "string", kU64Max, std::string("18446744073709551615")},
      {"double", "string", 2.5, std::string("2.5")},
      {"float keeps its own digits", "string", 0.1f, std::string("0.1")},
      {"large double", "string", 1e21, std::string("1000000000000000000000")},
      {"small double", "string", 1e-7, std::string("0.0000001")},
      {"reference", "string", entity::MakeDoubleRef(3.0), std::string("3")},
      {"list", "string", entity::AnyList{}, {}, "不能转字符串,数据类型未知或错误"},
  });
}

TEST(GetValueByTypeTest, FieldTypeNames) {
  for (std::string t : {"string", "boolean", "integer", "float"}) EXPECT_EQ(FieldTypeName(t), t);
  // Near misses: a known name in another case and a shortened one must both be unknown.
  for (std::string t : {"", "Float", "int"}) EXPECT_EQ(FieldTypeName(t), "UNKNOWN");
}

}  // namespace
}  // namespace convert
