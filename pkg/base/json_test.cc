/*
 * Exercises the JSON layer end to end: records bound with JsonFields go through Marshal and
 * Unmarshal, and the results are compared with literal documents and error messages. Outer carries
 * integers of several widths, a list, a map, an optional and an embedded record, so one type
 * reaches most of the reading and writing templates. The later tests call Parse directly for
 * nesting depth and number kinds, and finish with base64 bytes.
 */
#include "pkg/base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace jsontest {

// The records sit outside base::json, so their JsonFields functions are found by argument lookup
// through the pointer type.
struct Inner {
  std::string ID;
  std::optional<double> Mod;
};
constexpr auto JsonFields(const Inner*) {
  return base::json::Record("Inner", base::json::Field("id", &Inner::ID), base::json::Field("mod", &Inner::Mod));
}

struct Outer {
  Inner In;  // embedded: its keys sit at the top level
  int32_t Fixed = 0;
  uint8_t Small = 0;
  int64_t Time = 0;
  bool On = false;
  std::vector<std::string> Names;
  std::map<std::string, double> Values;
  std::optional<Inner> Nested;
  std::string Text;
};
constexpr auto JsonFields(const Outer*) {
  using base::json::Field;
  // The order of these descriptors is the order of the keys in the output, which the first test
  // compares as one string.
  return base::json::Record("Outer", base::json::Embed(&Outer::In), Field("fixed", &Outer::Fixed),
                            Field("small", &Outer::Small), Field("time", &Outer::Time), Field("on", &Outer::On),
                            Field("names", &Outer::Names), Field("values", &Outer::Values),
                            Field("nested", &Outer::Nested), Field("text", &Outer::Text));
}

}  // namespace jsontest

namespace base::json {
namespace {

using jsontest::Inner;
using jsontest::Outer;

TEST(JsonTest, WritesMembersInOrderWithEmbeddedFieldsAtTopLevel) {
  Outer o;
  o.In = Inner{"t1", std::nullopt};
  o.Fixed = -2;
  o.Small = 200;
  o.Time = 1700000000123;
  o.On = true;
  o.Names = {"a", "<b>"};
  // Inserted with z first, but std::map iterates in key order, so the text has a before z. The
  // value 1.0 is written as 1.
  o.Values = {{"z", 1.0}, {"a", 0.5}};
  o.Nested = Inner{"n", 2.0};
  Result<std::string> out = Marshal(o);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            R"({"id":"t1","mod":null,"fixed":-2,"small":200,"time":1700000000123,"on":true,)"
            R"("names":["a","\u003cb\u003e"],"values":{"a":0.5,"z":1},"nested":{"id":"n","mod":2},"text":""})");
}

TEST(JsonTest, WriteFailsOnNonFiniteNestedValue) {
  Outer o;
  // The NaN sits inside a map inside the record: the writer's failure has to last until Marshal
  // checks it, after the whole value has been written.
  o.Values = {{"x", std::nan("")}};
  EXPECT_EQ(Marshal(o).error().message(), "json: unsupported value: NaN");
}

TEST(JsonTest, ReadsKeysExactlyElseWithoutLetterCase) {
  Outer o;
  // ID and MOD reach the embedded Inner although they stand at the top level, and the unknown key
  // is skipped together with its nested content.
  ASSERT_TRUE(Unmarshal(R"({"ID":"upper","FIXED":3,"On":true,"unknown":{"deep":[1,2]},"MOD":1.5})", o).ok());
  EXPECT_EQ(o.In.ID, "upper");
  EXPECT_EQ(o.Fixed, 3);
  EXPECT_TRUE(o.On);
  EXPECT_EQ(o.In.Mod, 1.5);

  // An exact match wins over a case-insensitive one, whichever comes first in the document.
  Outer p;
  // Both keys target In.ID. The folding pass stores "folded" first, then the exact pass overwrites
  // it with "exact".
  ASSERT_TRUE(Unmarshal(R"({"id":"exact","Id":"folded"})", p).ok());
  EXPECT_EQ(p.In.ID, "exact");
  Outer q;
  ASSERT_TRUE(Unmarshal(R"({"Id":"folded","id":"exact"})", q).ok());
  EXPECT_EQ(q.In.ID, "exact");
}

TEST(JsonTest, AbsentAndNullKeys) {
  // Members are filled beforehand, since a fresh record could not show the difference between
  // untouched and emptied.
  Outer o;
  o.Text = "kept";
  o.Names = {"dropped"};
  o.Nested = Inner{"dropped", 1};
  o.In.Mod = 7;
  ASSERT_TRUE(Unmarshal(R"({"text":null,"names":null,"nested":null})", o).ok());
  EXPECT_EQ(o.Text, "kept");           // null leaves a plain member alone
  EXPECT_TRUE(o.Names.empty());        // and empties lists
  EXPECT_FALSE(o.Nested.has_value());  // and optionals
  EXPECT_EQ(o.In.Mod, 7);              // absent keys leave members untouched
}

TEST(JsonTest, StrictNumbersAndKinds) {
  struct Case {
    const char* doc;
    const char* want;  // empty: reads fine
  };
  // Integer limits are tried at the edge: -2147483648 fits int32 and 2147483648 does not. 2.0 and
  // 1e2 are whole numbers, yet they fail because a literal with a fraction or exponent is parsed
  // as kFloat. List items and map values add no step to the path, so a bad item in names is
  // reported under names with the item's type, string.
  const std::vector<Case> cases = {
      {R"({"fixed":2})", ""},
      {R"({"fixed":-2147483648})", ""},
      {R"({"fixed":2.5})", "json: cannot unmarshal number 2.5 into field fixed of type int32"},
      {R"({"fixed":2.0})", "json: cannot unmarshal number 2.0 into field fixed of type int32"},
      {R"({"fixed":1e2})", "json: cannot unmarshal number 1e2 into field fixed of type int32"},
      {R"({"fixed":2147483648})", "json: cannot unmarshal number 2147483648 into field fixed of type int32"},
      {R"({"fixed":"2"})", "json: cannot unmarshal string into field fixed of type int32"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field small of type uint8"},
      {R"({"time":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field time of type int64"},
      {R"({"mod":"1.5"})", "json: cannot unmarshal string into field mod of type float64"},
      {R"({"mod":3})", ""},
      {R"({"on":1})", "json: cannot unmarshal number 1 into field on of type bool"},
      {R"({"text":5})", "json: cannot unmarshal number 5 into field text of type string"},
      {R"({"names":"a"})", "json: cannot unmarshal string into field names of type []string"},
      {R"({"names":["a",1]})", "json: cannot unmarshal number 1 into field names of type string"},
      {R"({"values":{"a":true}})", "json: cannot unmarshal bool into field values of type float64"},
      {R"({"nested":{"mod":"x"}})", "json: cannot unmarshal string into field nested.mod of type float64"},
      {R"({"nested":[]})", "json: cannot unmarshal array into field nested of type Inner"},
      {R"([1])", "json: cannot unmarshal array into value of type Outer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // A new record for each case, so that nothing read by an earlier document is left in it.
    Outer o;
    Status st = Unmarshal(c.doc, o);
    EXPECT_EQ(st.ok() ? std::string() : st.message(), c.want);
  }
}

TEST(JsonTest, SyntaxErrorsAreReported) {
  // Besides broken syntax, this covers text after a complete document, a byte that is not valid
  // UTF-8, and 1e400, which is too large for a double.
  const std::vector<const char*> docs = {"", "{", R"({"a":1,})", "tru", R"({"a":1} x)", "\"\xFF\"", "1e400"};
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Outer o;
    Status st = Unmarshal(doc, o);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 matches only at the start, so this tests the prefix; the rest of the
    // wording comes from the parser library.
    EXPECT_EQ(st.message().rfind("json: ", 0), 0u) << st.message();
  }
}

TEST(JsonTest, NestingDepthIsBounded) {
  // One bracket more than the limit: the first kMaxDepth arrays open, and the next one stops the
  // parse.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(Parse(deep).error().message(), "json: exceeded max depth");
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
}

TEST(JsonTest, ParsedValueKeepsNumberKindsAndLiterals) {
  // The value of u is 2^64 - 1, the largest uint64. The value of big is beyond that, so it is kept
  // as a double.
  Result<Value> v = Parse(R"({"i":-3,"u":18446744073709551615,"f":2.50,"big":123456789012345678901234})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("i")->number, Value::NumberKind::kInt);
  EXPECT_EQ(v->Find("i")->i, -3);
  EXPECT_EQ(v->Find("u")->number, Value::NumberKind::kUint);
  EXPECT_EQ(v->Find("u")->u, 18446744073709551615u);
  // Finds f without regard to letter case; text still has the trailing zero of the literal.
  EXPECT_EQ(v->Find("F")->text, "2.50");
  EXPECT_EQ(v->Find("big")->number, Value::NumberKind::kFloat);
  EXPECT_EQ(v->Find("missing"), nullptr);
  // Numbers are written from their parsed value, not from text, so 2.50 becomes 2.5 and big is
  // rounded to a double.
  EXPECT_EQ(Marshal(*v).value(), R"({"i":-3,"u":18446744073709551615,"f":2.5,"big":1.2345678901234569e+23})");
}

TEST(JsonTest, BytesTravelAsBase64) {
  std::vector<uint8_t> raw = {1, 2, 3, 250};
  EXPECT_EQ(Marshal(raw).value(), R"("AQID+g==")");
  base::Bytes b;
  ASSERT_TRUE(Unmarshal(R"("AQID+g==")", b).ok());
  EXPECT_EQ(b.ToVector(), raw);
  // The offset counts from zero within the string's content: A is 0, Q is 1 and the question mark
  // is 2.
  EXPECT_EQ(Unmarshal(R"("AQ?D")", b).message(), "json: illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace base::json
