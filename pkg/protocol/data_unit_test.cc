/*
 * Checks the type names and class predicates, the entry identifiers, the length check, and the
 * decoder table together with its process-wide wrappers. Units are put together by the test_units
 * helpers and passed straight to Decode, so no frame is parsed here. A sink that appends to a
 * vector lets the tests tell a refused unit from one accepted with a warning. The last test
 * changes process-wide state and therefore ends by initialising that table again.
 */
#include "pkg/protocol/data_unit.h"

#include <set>

#include <gtest/gtest.h>

#include "pkg/protocol/decoders_bff.h"
#include "pkg/protocol/decoders_uitd.h"
#include "pkg/protocol/test_units.h"

namespace protocol {
namespace {

using test_units::Cat;
using test_units::Clock;
using test_units::Stamp;
using test_units::Unit;

// The codes sit at the edges between named, reserved and user-defined ranges, such as 8 and 9, 20
// to 22, 91 and 92, 127 and 128. Code 0 is reserved as well, but its name carries no number,
// unlike that of 92.
TEST(DataUnitTypeTest, DisplayNames) {
  struct Case {
    int code;
    std::string name;
  };
  const std::vector<Case> cases = {
      {0, "预留"},
      {1, "上传建筑消防设施系统状态"},
      {7, "上传建筑消防设施部件配置情况"},
      {8, "上传建筑消防设施系统时间"},
      {9, "用户自定义(9)"},
      {20, "用户自定义(20)"},
      {21, "上传用户信息传输装置运行状态"},
      {22, "用户自定义(22)"},
      {28, "上传用户信息传输装置系统时间"},
      {61, "读建筑消防设施系统状态"},
      {69, "用户自定义(69)"},
      {88, "读用户信息传输装置系统时间"},
      {89, "初始化用户信息传输装置"},
      {90, "同步用户信息传输装置时钟"},
      {91, "查岗"},
      {92, "预留(92)"},
      {100, "预留(100)"},
      {127, "预留(127)"},
      {128, "用户自定义(128)"},
      {255, "用户自定义(255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(String(static_cast<DataUnitType>(c.code)), c.name);
  }
}

// Runs through all 256 byte values, so a type added to a predicate has to be added to its set here
// too. Codes outside the sets, such as 0 or 90, must be rejected by all four predicates.
TEST(DataUnitTypeTest, ClassificationsAreTheFourDisjointSets) {
  const std::set<int> system = {1, 5, 6, 8, 61, 65, 66}, component = {2, 3, 7, 62, 63, 67}, event = {4, 24},
                      uitd = {21, 25, 26, 28};
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    auto t = static_cast<DataUnitType>(code);
    EXPECT_EQ(IsSystemDataUnitType(t), system.count(code) == 1);
    EXPECT_EQ(IsComponentDataUnitType(t), component.count(code) == 1);
    EXPECT_EQ(IsEventDataUnitType(t), event.count(code) == 1);
    EXPECT_EQ(IsUITDDataUnitType(t), uitd.count(code) == 1);
  }
}

// Type and address fill the top two bytes and the low 16 bits are ones: type 1 at address 2 gives
// 0x0102FFFF. The component's own type 9 and address do not show up in its identifier. The other
// three entries identify themselves by their data unit type code, the two events even when
// default-constructed.
TEST(EntryTest, Identifiers) {
  const base::Time t = test_units::FrameTime();
  BuildingSystemStateEntry system(DataUnitBFFSystemState, SystemType{1}, 2, t);
  BuildingComponentStateEntry component(DataUnitBFFComponentState, SystemType{0xA0}, 0xFE, ComponentType{9},
                                        "01020304", t);
  UITDRunningStateEntry uitd(DataUnitUITDRunningState, t);
  BFFSystemOperationRecordEventEntry bffEvent;
  UITDOperationRecordEventEntry uitdEvent;
  EXPECT_EQ(system.Identifier(), 0x0102FFFFu);
  EXPECT_EQ(component.Identifier(), 0xA0FEFFFFu);
  EXPECT_EQ(uitd.Identifier(), 21u);
  EXPECT_EQ(bffEvent.Identifier(), 4u);
  EXPECT_EQ(uitdEvent.Identifier(), 24u);
}

// Two objects of 10 bytes need exactly 20, so 21 is refused. Zero objects with no data pass this
// check; it is Decode that refuses them.
TEST(CheckDataUnitLengthTest, AcceptsOnlySizeTimesCount) {
  EXPECT_TRUE(CheckDataUnitLength(10, Unit(1, 2, std::vector<uint8_t>(20))).ok());
  EXPECT_TRUE(CheckDataUnitLength(10, Unit(1, 0, {})).ok());
  EXPECT_EQ(CheckDataUnitLength(10, Unit(1, 2, std::vector<uint8_t>(21))).message(),
            "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 2, 期望的数据长度为 20, 实际数据长度为 21");
}

// A registry with the standard decoders whose warnings are collected.
class RegistryTest : public ::testing::Test {
 protected:
  // Declared before decoders_, so it is destroyed after the table whose sink appends to it.
  std::vector<std::string> warnings_;
  std::shared_ptr<DataUnitDecoders> decoders_ =
      NewDataUnitDecoders([this](std::string_view w) { warnings_.emplace_back(w); }, Clock());
};

TEST_F(RegistryTest, DecodeOutcomes) {
  // Four head bytes and a six-byte time stamp make one 10-byte system state object.
  const auto object = Cat({{1, 0, 0x01, 0x00}, Stamp(2026, 12, 15, 8, 9, 10)});
  struct Case {
    std::string name;
    PDU unit;
    std::string error;  // empty: success
    size_t entries;
    std::vector<std::string> warnings;
  };
  // Each warnings list is compared on refused units as well, so a refusal must not warn. The
  // software version row passes the length check with 2 times 4 bytes, yet only its first object
  // is decoded, which gives one entry and a warning instead of an error.
  const std::vector<Case> cases = {
      {"component configuration has no decoder", Unit(7, 1, std::vector<uint8_t>(8)),
       "不支持的数据单元类型 上传建筑消防设施部件配置情况", 0, {}},
      {"read request type", Unit(61, 1, {1, 0}), "不支持的数据单元类型 读建筑消防设施系统状态", 0, {}},
      {"user-defined type", Unit(200, 0, {}), "不支持的数据单元类型 用户自定义(200)", 0, {}},
      {"reserved type", Unit(100, 0, {}), "不支持的数据单元类型 预留(100)", 0, {}},
      {"reserved type 0", Unit(0, 0, {}), "不支持的数据单元类型 预留", 0, {}},
      {"two system states", Unit(1, 2, Cat({object, object})), "", 2, {}},
      {"system state one byte short", Unit(1, 2, Cat({object, std::vector<uint8_t>(object.begin(), object.end() - 1)})),
       "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 2, 期望的数据长度为 20, 实际数据长度为 19", 0, {}},
      {"no objects", Unit(1, 0, {}), "无效的应用数据单元,信息对象数目为 0 项, 实际解析结果为 0 项", 0, {}},
      {"software version declaring two objects", Unit(5, 2, {1, 0, 2, 10, 1, 1, 3, 4}), "", 1,
       {"信息对象数目不匹配, 数据单元中的数据项数量为 2 项, 实际解析结果为 1 项"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so a warning left from an earlier row would fail the next one.
    warnings_.clear();
    auto r = decoders_->Decode(c.unit);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), c.entries);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(warnings_, c.warnings);
  }
}

// A test double: returns what it is told and records the PDU it saw.
class FixedDecoder final : public DataUnitDecoder {
 public:
  explicit FixedDecoder(base::Result<EntryList> result) : result_(std::move(result)) {}
  // Gives the stored result for any unit and clock. Copying the list copies shared pointers, so a
  // test can compare entries by identity.
  base::Result<EntryList> Decode(const PDU&, const base::Clock&) const override { return result_; }

 private:
  base::Result<EntryList> result_;
};

TEST_F(RegistryTest, RegisteredDecoderReplacesAndItsErrorPassesUnchanged) {
  auto entry = std::make_shared<UITDRunningStateEntry>(DataUnitUITDRunningState, test_units::FrameTime());
  // Type 7 has no standard decoder. The unit below declares one object but carries no bytes, which
  // works because the length test belongs to the individual decoders and not to the table.
  decoders_->Register(DataUnitBFFComponentConfig, std::make_shared<FixedDecoder>(EntryList{entry}));
  auto ok = decoders_->Decode(Unit(7, 1, {}));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front(), entry);

  base::Status cause = base::Errorf("inner");
  // Replaces a standard decoder this time. Had the old one stayed, the empty unit below would fail
  // with the zero-objects message instead of "outer: inner".
  decoders_->Register(DataUnitBFFSystemState,
                      std::make_shared<FixedDecoder>(base::Wrapf(cause, "outer: {}", cause)));
  auto failed = decoders_->Decode(Unit(1, 0, {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "outer: inner");
  EXPECT_EQ(failed.error().cause().message(), "inner");
}

TEST(ProcessRegistryTest, InitPlugsInTheSinkAndRegisterReachesDecodeDataUnit) {
  std::vector<std::string> warnings;
  InitDataUnitDecoders([&](std::string_view w) { warnings.emplace_back(w); }, Clock());
  // Three two-byte objects pass the length test, but only the first is decoded.
  auto r = DecodeDataUnit(Unit(25, 3, {3, 1, 3, 1, 3, 1}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(warnings, std::vector<std::string>{"信息对象数目不匹配, 数据单元中的数据项数量为 3 项, 实际解析结果为 1 项"});

  EXPECT_FALSE(DecodeDataUnit(Unit(7, 0, {})).has_value());
  // The unit still declares 0 objects and is now accepted: one decoded entry is enough, whatever
  // the declared count.
  RegisterDataUnitDecoder(DataUnitBFFComponentConfig, std::make_shared<FixedDecoder>(EntryList{r->front()}));
  EXPECT_TRUE(DecodeDataUnit(Unit(7, 0, {})).has_value());

  InitDataUnitDecoders(nullptr);  // leave a fresh standard table for other tests
  // Type 7 is refused again, which shows that initialising drops decoders registered earlier.
  EXPECT_FALSE(DecodeDataUnit(Unit(7, 0, {})).has_value());
}

}  // namespace
}  // namespace protocol
