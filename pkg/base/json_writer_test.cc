/*
 * Compares the writer's output, character by character, with the expected text for numbers,
 * strings, nesting and Base64. Most tests walk a table of cases and name the current one with
 * SCOPED_TRACE, so a failure shows which row broke. The number and text tables sit close to the
 * limits where the writer changes its form.
 */
#include "pkg/base/json_writer.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace base::json {
namespace {

// 1e20 against 1e21 and 1e-6 against 1e-7 straddle the switches to exponent form. 5e-324 checks
// that a three-digit exponent is not shortened.
TEST(JsonWriterTest, DoublesTakeTheShortestFormWithoutNeedlessFraction) {
  struct Case {
    double v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1, "1"},
      {-1, "-1"},
      {0, "0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case needs a new Writer: a second top-level value in the same one would be preceded by
    // a comma.
    Writer w;
    w.Double(c.v);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.str(), c.want);
  }
}

// Widened to double, 0.1f would print as 0.10000000149011612, so "0.1" proves that the digits were
// chosen for a float.
TEST(JsonWriterTest, FloatsUseSinglePrecisionDigits) {
  Writer w;
  w.BeginArray();
  w.Float(0.1f);
  w.Float(3.0f);
  w.Float(1e-7f);
  w.EndArray();
  EXPECT_EQ(w.str(), "[0.1,3,1e-7]");
}

TEST(JsonWriterTest, NonFiniteNumbersFailTheWrite) {
  struct Case {
    double v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Writer w;
    w.BeginArray();
    w.Double(c.v);
    w.Double(1);  // a later good value keeps the first failure
    w.EndArray();
    // The closing bracket is still accepted after the failure; only the status tells of it.
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.status().message(), c.want);
  }
}

TEST(JsonWriterTest, TextsAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The text with a zero byte is built with an explicit length, or it would end at the zero.
  // "a\xFF" and "b" are separate literals because 'b' would be read as another hex digit.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {std::string(70, 'x'), "\"" + std::string(70, 'x') + "\""},  // too long to go out in one piece
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"火灾报警", "\"火灾报警\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},        // a byte that starts no character
      {"\xC4", R"("\ufffd")"},               // a sequence cut short at the end
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not a character
      {"\xC0\xAF", R"("\ufffd\ufffd")"},     // an overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Writer w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want);
    Writer keyed;  // a key is escaped the same way, then followed by its colon
    keyed.BeginObject();
    keyed.Key(c.in);
    keyed.Int(1);
    keyed.EndObject();
    EXPECT_EQ(keyed.str(), "{" + c.want + ":1}");
  }
}

// The empty object and array are followed by siblings, which shows that closing an empty container
// still leads to a comma. The number after them is the largest uint64, beyond what Int can take.
TEST(JsonWriterTest, SeparatorsFollowTheNesting) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Uint(18446744073709551615u);
  w.EndArray();
  w.Key("b");
  w.Null();
  w.Key("c");
  w.Raw(R"({"x":1})");
  w.Key("d");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[-1,{},[],18446744073709551615],"b":null,"c":{"x":1},"d":false})");
}

// Lengths 0 to 4 cover whole groups and both kinds of padding. The last row also holds a zero byte
// and yields '/' characters.
TEST(JsonWriterTest, Base64RoundTrips) {
  struct Case {
    std::vector<uint8_t> raw;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xFF, 0xFE, 0x00, 0x40}, "//4AQA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.raw), c.text);
    Result<std::string> back = DecodeBase64(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Turned back into uint8_t, since a char may be signed and 0xFF would then be negative.
    EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), c.raw);
  }
  // The length is tested before any character, so this fails without an index; in the next line
  // '!' stands at index 2.
  EXPECT_EQ(DecodeBase64("Zm9").error().message(), "illegal base64 data: length is not a multiple of 4");
  EXPECT_EQ(DecodeBase64("Zm!v").error().message(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace base::json
