/*
 * Feeds hand-built data units to the five decoders of types 21, 24, 25, 26 and 28 and checks the
 * entries that come back. Entries arrive as base pointers, so the tests compare the map from
 * Fields() and cast down where the concrete type or Time() matters. Two helpers split that map
 * into its key list and its set of true flags, which lets a test check the full layout and the
 * decoded bits separately. The last test goes through the decoder registry, because the error for
 * a unit without objects is expected from there.
 */
#include "pkg/protocol/decoders_uitd.h"

#include <set>

#include <gtest/gtest.h>

#include "pkg/base/timefmt.h"
#include "pkg/protocol/test_units.h"

namespace protocol {
namespace {

using test_units::Cat;
using test_units::Clock;
using test_units::Stamp;
using test_units::Unit;
using Bytes = std::vector<uint8_t>;

// The boolean fields of `fields` that are true.
std::set<std::string> TrueFlags(const FieldMap& fields) {
  // get_if gives null for a field of another type, so text and numbers are skipped. A false flag
  // is skipped too: to prove that it is present, a test must also compare Keys().
  std::set<std::string> out;
  for (const auto& [k, v] : fields) {
    if (const bool* b = std::get_if<bool>(&v); b && *b) out.insert(k);
  }
  return out;
}

// Keys come out in the map's own iteration order. The expected lists in these tests are
// alphabetical, so they hold as long as FieldMap iterates in key order.
std::vector<std::string> Keys(const FieldMap& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) out.push_back(k);
  return out;
}

TEST(UITDRunningStateDecoderTest, Flags) {
  struct Case {
    uint8_t flags;
    std::set<std::string> set;
  };
  // Bit 0 is the first flag. 0x21 has bits 0 and 5 set, giving state and communication; 0x5E is
  // 0101 1110, bits 1 to 4 and 6, so state, communication and reverse stay false.
  const std::vector<Case> cases = {
      {0x21, {"state", "communication"}},
      {0x80, {"reverse"}},
      {0x5E, {"fire", "fault", "mainPowerFault", "backupPowerFault", "connectionLine"}},
      {0x00, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.flags});
    // One object is the flag byte followed by the six stamp bytes, which makes the 7 bytes of
    // kObjectSize.
    auto r = uitdRunningStateDecoder().Decode(Unit(21, 1, Cat({{c.flags}, Stamp(2026, 3, 5, 8, 9, 10)})), Clock());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    auto e = std::dynamic_pointer_cast<const UITDRunningStateEntry>(r->front());
    ASSERT_NE(e, nullptr);
    // The same eight keys are expected in every case, even for 0x00: a cleared flag is reported as
    // false, not left out.
    EXPECT_EQ(Keys(e->Fields()), (std::vector<std::string>{"backupPowerFault", "communication", "connectionLine",
                                                            "fault", "fire", "mainPowerFault", "reverse", "state"}));
    EXPECT_EQ(TrueFlags(e->Fields()), c.set);
    EXPECT_EQ(e->Identifier(), 21u);
    EXPECT_EQ(base::FormatDateTime(e->Time()), "2026-03-05 08:09:10");
  }
}

// Each flag bit alone sets exactly its own key; keys in bit order.
TEST(UITDDecodersTest, EachFlagBitSetsItsOwnKey) {
  // The position in each list is the bit number. Bit 5, for instance, gives the byte 0x20, which
  // must set communication in type 21 and inspectWorkResp in type 24.
  const std::vector<std::string> state = {"state",          "fire",          "fault",          "mainPowerFault",
                                          "backupPowerFault", "communication", "connectionLine", "reverse"};
  const std::vector<std::string> operation = {"reset",     "silencer",        "manualAlarm", "eliminateAlarm",
                                              "selfCheck", "inspectWorkResp", "testOp",      "reverse"};
  for (unsigned bit = 0; bit < 8; ++bit) {
    SCOPED_TRACE(bit);
    const auto flags = static_cast<uint8_t>(1u << bit);
    auto s = uitdRunningStateDecoder().Decode(Unit(21, 1, Cat({{flags}, Stamp(2026, 3, 5, 8, 9, 10)})), Clock());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(TrueFlags(s->front()->Fields()), std::set<std::string>{state[bit]});
    // Type 24 has an operator byte between the flags and the stamp, so its object is one byte
    // longer than that of type 21.
    auto o = uitdOperationRecordEventDecoder().Decode(Unit(24, 1, Cat({{flags, 0}, Stamp(2026, 3, 5, 8, 9, 10)})), Clock());
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(TrueFlags(o->front()->Fields()), std::set<std::string>{operation[bit]});
  }
}

TEST(UITDOperationRecordDecoderTest, EventsInObjectOrder) {
  // Three objects of 8 bytes each. The flags, operator and second differ from object to object, so
  // a wrong stride or a changed order shows up in the loop below.
  auto r = uitdOperationRecordEventDecoder().Decode(
      Unit(24, 3, Cat({{0x20, 1}, Stamp(2026, 3, 5, 8, 9, 10), {0x01, 2}, Stamp(2026, 3, 5, 8, 9, 11),
                       {0x48, 3}, Stamp(2026, 3, 5, 8, 9, 12)})),
      Clock());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  // 0x20 is bit 5 and 0x01 is bit 0; 0x48 is 0x40 + 0x08, bits 6 and 3, hence two flags for the
  // last object.
  const std::vector<std::set<std::string>> flags = {{"inspectWorkResp"}, {"reset"}, {"eliminateAlarm", "testOp"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto e = std::dynamic_pointer_cast<const UITDOperationRecordEventEntry>((*r)[i]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Identifier(), 24u);
    FieldMap f = e->Fields();
    EXPECT_EQ(Keys(f), (std::vector<std::string>{"eliminateAlarm", "inspectWorkResp", "manualAlarm", "operationTime",
                                                  "operator", "reset", "reverse", "selfCheck", "silencer", "testOp"}));
    EXPECT_EQ(TrueFlags(f), flags[i]);
    // The operator must be held as int64_t: variants with different alternatives compare unequal
    // even when the numbers match. For i = 2 the operator is 3 and the time ends in ":12".
    EXPECT_EQ(f.at("operator"), FieldValue(int64_t(i + 1)));
    EXPECT_EQ(f.at("operationTime"), FieldValue("2026-03-05 08:09:1" + std::to_string(i)));
  }
}

TEST(UITDSoftwareVersionDecoderTest, VersionText) {
  auto r = uitdSoftwareVersionDecoder().Decode(Unit(25, 1, {3, 1}), Clock());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front()->Fields(), (FieldMap{{"uitdSoftwareVersion", std::string("3.1")}}));
  auto e = std::dynamic_pointer_cast<const UITDEntry>(r->front());
  ASSERT_NE(e, nullptr);
  // The two version bytes carry no time stamp, so the entry has to take its time from the frame.
  EXPECT_EQ(e->Time(), test_units::FrameTime());
}

TEST(UITDConfigDecoderTest, Outcomes) {
  struct Case {
    std::string name;
    int count;
    Bytes data;
    std::string config;  // of the one entry
    std::string error;   // or the error
  };
  // The expected length is the length byte plus the bytes it announces, 1 + 5 = 6 in the short
  // case; with no data at all it is one length byte for each of the 2 objects. In the last case
  // the second length byte stays in the text as \x01. The split literals matter: a hex escape
  // takes every hex digit after it, so "\x01b" would be read as the single byte 0x1B.
  const std::vector<Case> cases = {
      {"five ASCII bytes", 1, {5, 'h', 'e', 'l', 'l', 'o'}, "hello", ""},
      {"GBK description decoded", 1, {4, 0xC5, 0xE4, 0xD6, 0xC3}, "配置", ""},
      // "7楼02室会议室烟感": a room description as devices send it.
      {"GBK mixed with ASCII", 1,
       {17, '7', 0xC2, 0xA5, '0', '2', 0xCA, 0xD2, 0xBB, 0xE1, 0xD2, 0xE9, 0xCA, 0xD2, 0xD1, 0xCC, 0xB8, 0xD0},
       "7楼02室会议室烟感", ""},
      {"invalid GBK byte becomes U+FFFD", 1, {3, 'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b", ""},
      {"empty description", 1, {0}, "", ""},
      {"one byte short", 1, {5, 'h', 'e', 'l', 'l'}, "",
       "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 1, 期望的数据长度为 6, 实际数据长度为 5"},
      {"declared objects but no data", 2, {}, "",
       "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 2, 期望的数据长度为 2, 实际数据长度为 0"},
      {"two declared objects: one entry of every byte after the first", 2, {1, 'a', 1, 'b'}, "a\x01" "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = uitdConfigDecoder().Decode(Unit(26, c.count, c.data), Clock());
    // A non-empty error text marks a case that must fail; its config is then not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front()->Fields(), (FieldMap{{"uitdConfig", c.config}}));
  }
}

TEST(UITDSystemTimeDecoderTest, FieldsGiveTheDeviceClockTimeTheFrame) {
  // The stamp inside the object differs from the frame's time, so a decoder that mixed up
  // SystemTime and Time() would fail one of the two checks below.
  auto r = uitdSystemTimeDecoder().Decode(Unit(28, 1, Stamp(2026, 1, 2, 3, 4, 5)), Clock());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front()->Fields(), (FieldMap{{"uitdSystemTime", std::string("2026-01-02 03:04:05")}}));
  auto e = std::dynamic_pointer_cast<const UITDEntry>(r->front());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Time(), test_units::FrameTime());
}

TEST(UITDDecodersTest, EmptyUnitsYieldTheRegistryEmptyResultError) {
  auto decoders = NewDataUnitDecoders(nullptr, Clock());
  // With no objects and no data there is nothing to decode. The expected message gives both the
  // declared count and the number of decoded entries, here 0 and 0.
  for (int type : {21, 24, 25, 26, 28}) {
    SCOPED_TRACE(type);
    auto r = decoders->Decode(Unit(static_cast<uint8_t>(type), 0, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "无效的应用数据单元,信息对象数目为 0 项, 实际解析结果为 0 项");
  }
}

}  // namespace
}  // namespace protocol
