/*
 * Exercises the dynamic value type: which kind a constructor argument selects, equality, JSON in
 * both directions, and the printed text. The JSON tests go through Marshal and Unmarshal and the
 * printing test through fmt, so the hooks that connect the type to those libraries are covered as
 * well. Expected values are written as literals.
 */
#include "runtime/driver/entity/any.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace entity {
namespace {

TEST(AnyTest, KeepsEveryKindApart) {
  EXPECT_TRUE(Any().is_nil());
  EXPECT_TRUE(Any(int8_t{1}).is<int8_t>());
  EXPECT_TRUE(Any(uint8_t{1}).is<uint8_t>());
  EXPECT_TRUE(Any(int64_t{1}).is<int64_t>());
  EXPECT_TRUE(Any(uint64_t{1}).is<uint64_t>());
  EXPECT_TRUE(Any(1.0f).is<float>());
  EXPECT_TRUE(Any(1.0).is<double>());
  EXPECT_TRUE(Any("text").is<std::string>());
  EXPECT_TRUE(Any(MakeDoubleRef(2.5)).is<DoubleRef>());
  // Equal numbers of different width are still different values, since the kind is compared first.
  EXPECT_NE(Any(int32_t{1}), Any(int64_t{1}));
  EXPECT_EQ(Any(MakeDoubleRef(2.5)), Any(MakeDoubleRef(2.5)));  // references compare by the value
  EXPECT_NE(Any(MakeDoubleRef(2.5)), Any(DoubleRef()));
}

TEST(AnyTest, WritesJsonOfEveryKind) {
  // These three bytes encode to exactly four base64 characters, "AQL6", without padding.
  const std::vector<uint8_t> raw = {1, 2, 250};
  struct Case {
    Any v;
    const char* want;
  };
  // The largest uint64_t shows that integers are not routed through double, which could not hold
  // it exactly. The map row is given as b, a and comes out sorted.
  const std::vector<Case> cases = {
      {Any(), "null"},
      {Any(true), "true"},
      {Any(int8_t{-5}), "-5"},
      {Any(uint8_t{250}), "250"},
      {Any(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Any(0.1f), "0.1"},
      {Any(2.0), "2"},
      {Any("a&b"), R"("a\u0026b")"},
      {Any(base::Bytes::Copy(raw)), R"("AQL6")"},
      {Any(MakeDoubleRef(2.5)), "2.5"},
      {Any(DoubleRef()), "null"},
      {Any(AnyList{Any(1.0), Any("x"), Any()}), R"([1,"x",null])"},
      {Any(AnyMap{{"b", Any(false)}, {"a", Any(int16_t{3})}}), R"({"a":3,"b":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<std::string> out = base::json::Marshal(c.v);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  // NaN has no JSON form; the error must surface even when the value sits inside a list.
  EXPECT_EQ(base::json::Marshal(Any(AnyList{Any(std::nan(""))})).error().message(), "json: unsupported value: NaN");
}

TEST(AnyTest, ReadsEveryNumberAsDouble) {
  Any v;
  ASSERT_TRUE(base::json::Unmarshal(R"({"i":3,"f":2.5,"s":"x","l":[true,null],"o":{}})", v).ok());
  const AnyMap* m = v.get<AnyMap>();
  // Fatal, because the lookups below dereference m.
  ASSERT_NE(m, nullptr);
  // Comparing with 3.0 also checks the kind: an integer 3 would be unequal.
  EXPECT_EQ(m->at("i"), Any(3.0));
  EXPECT_EQ(m->at("f"), Any(2.5));
  EXPECT_EQ(m->at("s"), Any("x"));
  EXPECT_EQ(m->at("l"), Any(AnyList{Any(true), Any()}));
  EXPECT_EQ(m->at("o"), Any(AnyMap{}));
}

TEST(AnyTest, PrintsNaturalTextForm) {
  const std::vector<uint8_t> raw = {1, 2, 3};
  struct Case {
    Any v;
    const char* want;
  };
  // The number rows sit at the edges of the fixed form: 1e21 is the first power of ten printed
  // with an exponent, and 0.0001 is the last small one printed without.
  const std::vector<Case> cases = {
      {Any(), "<nil>"},
      {Any(int8_t{-1}), "-1"},
      {Any(uint8_t{200}), "200"},
      {Any(2.0), "2"},
      {Any(0.1f), "0.1"},
      {Any(1e21), "1e+21"},
      {Any(0.00001), "1e-05"},
      {Any(0.0001), "0.0001"},
      {Any(MakeDoubleRef(3.25)), "3.25"},
      {Any(base::Bytes::Copy(raw)), "[1 2 3]"},
      {Any(AnyList{Any("a"), Any(true)}), "[a true]"},
      {Any(AnyMap{{"k", Any(1.5)}, {"a", Any("v")}}), "map[a:v k:1.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Formatting with "{}" reaches ToString through the fmt::formatter specialization.
    EXPECT_EQ(fmt::format("{}", c.v), c.want);
  }
}

}  // namespace
}  // namespace entity
