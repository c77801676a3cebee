// Every registered type against valid, truncated and over-long units. Units hold their bytes in buffers of
// exactly their size, so a read past the data is reported by the address sanitizer.
#include <gtest/gtest.h>

#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/test_units.h"

namespace protocol {
namespace {

using test_units::Cat;
using test_units::Clock;
using test_units::Stamp;
using test_units::Unit;
using Bytes = std::vector<uint8_t>;

struct SweepCase {
  int type;
  int count;
  Bytes data;      // a valid unit
  size_t entries;  // what it decodes to
  bool fixedSize;  // one more byte is a length error
};

std::vector<SweepCase> Cases() {
  const Bytes t = Stamp(2026, 3, 5, 8, 9, 10);
  const Bytes description(31, 'd');
  return {
      {1, 2, Cat({{1, 1, 3, 0}, t, {1, 2, 0, 1}, t}), 2, true},
      {2, 2, Cat({{1, 1, 2, 0, 0, 0, 1, 1, 0}, description, t, {1, 1, 2, 0, 0, 0, 2, 0, 1}, description, t}), 2, true},
      {3, 2, Cat({{1, 1, 2, 0, 0, 0, 1, 3, 5, 0}, t, {1, 1, 2, 0, 0, 0, 2, 3, 6, 0}, t}), 2, true},
      {4, 2, Cat({{1, 1, 0x21, 9}, t, {1, 1, 0x02, 9}, t}), 2, true},
      {5, 1, {1, 1, 2, 3}, 1, true},
      {6, 2, {1, 1, 2, 'a', 'b', 1, 2, 0}, 2, false},
      {8, 1, Cat({{1, 1}, t}), 1, true},
      {21, 1, Cat({{0x01}, t}), 1, true},
      {24, 2, Cat({{0x01, 1}, t, {0x02, 2}, t}), 2, true},
      {25, 1, {3, 1}, 1, true},
      {26, 1, {3, 'a', 'b', 'c'}, 1, true},
      {28, 1, t, 1, true},
  };
}

TEST(DecoderSweepTest, EveryStandardTypeIsRegistered) {
  auto decoders = NewDataUnitDecoders(nullptr, Clock());
  std::vector<int> registered;
  for (int code = 0; code < 256; ++code) {
    // A unit no decoder accepts as valid; only an unregistered type gives the unsupported-type error.
    auto r = decoders->Decode(Unit(static_cast<uint8_t>(code), 1, {}));
    if (r.has_value() || r.error().message().rfind("不支持的数据单元类型", 0) != 0) registered.push_back(code);
  }
  EXPECT_EQ(registered, (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 21, 24, 25, 26, 28}));
}

TEST(DecoderSweepTest, ValidTruncatedAndLongerUnits) {
  auto decoders = NewDataUnitDecoders(nullptr, Clock());
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    auto ok = decoders->Decode(Unit(static_cast<uint8_t>(c.type), c.count, c.data));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->size(), c.entries);
    for (const auto& e : *ok) EXPECT_FALSE(e->Fields().empty());

    for (size_t n = 0; n < c.data.size(); ++n) {
      SCOPED_TRACE(n);
      auto cut = decoders->Decode(Unit(static_cast<uint8_t>(c.type), c.count, Bytes(c.data.begin(), c.data.begin() + n)));
      EXPECT_FALSE(cut.has_value());
    }

    if (c.fixedSize) {
      Bytes longer = c.data;
      longer.push_back(0);
      auto r = decoders->Decode(Unit(static_cast<uint8_t>(c.type), c.count, longer));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message().rfind("应用数据单元校验: 应用数据长度不匹配, 信息对象数目为", 0), 0u)
          << r.error().message();
    }
  }
}

// The walk over an entry's values that the mapping uses hands over exactly what Fields() holds, in order.
TEST(DecoderSweepTest, VisitFieldsHandsOverTheFields) {
  auto decoders = NewDataUnitDecoders(nullptr, Clock());
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    auto ok = decoders->Decode(Unit(static_cast<uint8_t>(c.type), c.count, c.data));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    for (const auto& e : *ok) {
      const FieldMap fields = e->Fields();
      std::vector<std::pair<std::string, FieldValue>> visited;
      FieldVisitorOf collect([&](std::string_view key, const FieldValue& value) { visited.emplace_back(key, value); });
      e->VisitFields(collect);
      const std::vector<std::pair<std::string, FieldValue>> want(fields.begin(), fields.end());
      EXPECT_EQ(visited, want) << e->Kind();
    }
  }
}

}  // namespace
}  // namespace protocol
