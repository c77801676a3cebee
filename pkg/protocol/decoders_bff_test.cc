/*
 * Feeds hand-built data units to the building facility decoders and compares the entries that come
 * back with expected fields, times, identifiers and error texts. Tests join object bytes with Cat,
 * wrap them with Unit under a type code and an object count, and usually decode through
 * MustDecode, which turns a failure into an empty list. As then views an entry as its concrete
 * type, and ExpectFlags checks its boolean fields against the names of the bits that were set.
 * Configuration units call Decode directly because some must fail, and the merge warning is
 * checked through the registry.
 */
#include "pkg/protocol/decoders_bff.h"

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

// Every key of `fields`, with the boolean ones true exactly for `set`.
void ExpectFlags(const FieldMap& fields, const std::vector<std::string>& keys, const std::set<std::string>& set) {
  std::vector<std::string> got;
  for (const auto& [k, v] : fields) got.push_back(k);
  // Callers list keys in bit order or grouped by meaning, while a FieldMap iterates in key order,
  // so a sorted copy is compared. A missing, extra or misspelt field name fails here.
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& [k, v] : fields) {
    // Fields of another type, such as "description" or "operator", give a null pointer and are
    // checked for presence only. Names in `set` must also be in `keys`, since the loop looks only
    // at fields that exist.
    if (const bool* b = std::get_if<bool>(&v)) {
      EXPECT_EQ(*b, set.count(k) == 1) << k;
    }
  }
}

// The reference points into the entry that `e` holds, so the decoded list must outlive it. Callers
// therefore keep the list in a local variable instead of passing a temporary.
template <typename T>
const T& As(const EntryPtr& e) {
  auto p = dynamic_cast<const T*>(e.get());
  EXPECT_NE(p, nullptr) << e->Kind();
  return *p;
}

// ASSERT_TRUE needs a function returning void, so a failure is recorded with EXPECT_TRUE and an
// empty list is returned. The caller's ASSERT_EQ on the size then ends the test before it indexes
// an entry.
EntryList MustDecode(const DataUnitDecoder& d, const PDU& unit) {
  auto r = d.Decode(unit, Clock());
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? std::move(r).value() : EntryList{};
}

// The position in this list is the bit number, low byte first: index 7 is bit 7 of the first flag
// byte, index 8 is bit 0 of the second. EachFlagBitSetsItsOwnKey indexes it that way, so the order
// must not change.
const std::vector<std::string> kSystemStateKeys = {
    "state",          "fire",     "fault",         "shield", "supervisory", "running",
    "feedback",       "delay",    "mainPowerFault", "backupPowerFault", "busFault", "manual",
    "configChanged",  "reset",    "reverse14",     "reverse15"};

TEST(SystemStateDecoderTest, FlagsFromTheLowByteFirst) {
  struct Case {
    Bytes flags;
    std::set<std::string> set;
  };
  // The last case sets the bits that the others leave out. 0x7C is bits 2 to 6, "fault" to
  // "feedback"; 0x3E is bits 1 to 5 of the second byte, so bits 9 to 13, "backupPowerFault" to
  // "reset".
  const std::vector<Case> cases = {
      {{0x80, 0x00}, {"delay"}},
      {{0x00, 0x80}, {"reverse15"}},
      {{0x02, 0x01}, {"fire", "mainPowerFault"}},
      {{0x01, 0x40}, {"state", "reverse14"}},
      {{0x00, 0x00}, {}},
      {{0x7C, 0x3E}, {"fault", "shield", "supervisory", "running", "feedback", "backupPowerFault", "busFault",
                      "manual", "configChanged", "reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    // System type and address, two flag bytes and a six-byte stamp make the 10 bytes of
    // kObjectSize.
    auto entries = MustDecode(bffSystemStateDecoder(), Unit(1, 1, Cat({{3, 7}, c.flags, Stamp(2026, 3, 5, 8, 9, 10)})));
    ASSERT_EQ(entries.size(), 1u);
    ExpectFlags(As<BuildingSystemStateEntry>(entries[0]).Fields(), kSystemStateKeys, c.set);
  }
}

// Each flag bit alone sets exactly its own key; keys listed in bit order, low byte first.
TEST(StateDecodersTest, EachFlagBitSetsItsOwnKey) {
  // The first eight names match the system state's; from bit 8 on the two lists differ, so each
  // decoder needs its own.
  const std::vector<std::string> componentKeys = {
      "state",      "fire",     "fault",     "shield",    "supervisory", "running",   "feedback",  "delay",
      "powerFault", "reverse9", "reverse10", "reverse11", "reverse12",   "reverse13", "reverse14", "reverse15"};
  for (unsigned bit = 0; bit < 16; ++bit) {
    SCOPED_TRACE(bit);
    // Bits 0 to 7 go into the first byte and 8 to 15 into the second: bit 3 gives {0x08, 0x00},
    // bit 9 gives {0x00, 0x02}.
    const Bytes flags = {static_cast<uint8_t>(bit < 8 ? 1u << bit : 0u), static_cast<uint8_t>(bit < 8 ? 0u : 1u << (bit - 8))};
    auto system = MustDecode(bffSystemStateDecoder(), Unit(1, 1, Cat({{1, 1}, flags, Stamp(2026, 3, 5, 8, 9, 10)})));
    ASSERT_EQ(system.size(), 1u);
    ExpectFlags(system[0]->Fields(), kSystemStateKeys, {kSystemStateKeys[bit]});
    // Seven bytes of system and component, two of flags, 31 of description and six of stamp add up
    // to kObjectSize, 46.
    auto component = MustDecode(bffComponentStateDecoder(), Unit(2, 1, Cat({{1, 1, 2, 0, 0, 0, 1}, flags, Bytes(31, 0),
                                                                               Stamp(2026, 3, 5, 8, 9, 10)})));
    ASSERT_EQ(component.size(), 1u);
    // "description" is appended to a copy, because an index into componentKeys has to stay a bit
    // number.
    std::vector<std::string> keys = componentKeys;
    keys.push_back("description");
    ExpectFlags(component[0]->Fields(), keys, {componentKeys[bit]});
  }
}

TEST(OperationRecordDecoderTest, EachFlagBitSetsItsOwnKey) {
  const std::vector<std::string> keys = {"reset",   "silencer", "manualAlarm", "eliminateAlarm",
                                         "selfCheck", "confirm", "testOp",      "reverse"};
  // `keys` stays in bit order for keys[bit]; the two fields that are not flags go only into `all`,
  // the full set of names expected.
  std::vector<std::string> all = keys;
  all.push_back("operator");
  all.push_back("operationTime");
  for (unsigned bit = 0; bit < 8; ++bit) {
    SCOPED_TRACE(bit);
    // The flag byte comes third, after system type and address, and the operator byte follows it.
    // Bit 5 gives 0x20 and must set "confirm" alone.
    auto e = MustDecode(bffOperationRecordEventDecoder(),
                        Unit(4, 1, Cat({{1, 1, static_cast<uint8_t>(1u << bit), 0}, Stamp(2026, 3, 5, 8, 9, 10)})));
    ASSERT_EQ(e.size(), 1u);
    ExpectFlags(e[0]->Fields(), all, {keys[bit]});
  }
}

TEST(SystemStateDecoderTest, ObjectsInOrderWithTheirSystemsAndTimes) {
  // Both objects name system type 1 and differ in address and stamp, so swapped entries, or a
  // stamp taken from the wrong object, would show.
  auto entries = MustDecode(bffSystemStateDecoder(), Unit(1, 2, Cat({{1, 0, 0, 0}, Stamp(2026, 3, 5, 8, 9, 10),
                                                                        {1, 1, 0, 0}, Stamp(2099, 1, 2, 3, 4, 5)})));
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = As<BuildingSystemStateEntry>(entries[0]);
  const auto& b = As<BuildingSystemStateEntry>(entries[1]);
  EXPECT_EQ(a.SystemType(), 1);
  EXPECT_EQ(a.SystemAddress(), 0);
  EXPECT_EQ(base::FormatDateTime(a.Time()), "2026-03-05 08:09:10");
  EXPECT_EQ(b.SystemAddress(), 1);
  EXPECT_EQ(base::FormatDateTime(b.Time()), "2099-01-02 03:04:05");
}

TEST(ComponentStateDecoderTest, Description) {
  // Fills a short text with NUL up to the fixed field width; without it the stamp would start too
  // early and the object would be too short.
  auto pad = [](Bytes b) {
    b.resize(bffComponentStateDecoder::kDescriptionSize, 0);
    return b;
  };
  struct Case {
    std::string name;
    Bytes field;
    std::string want;
  };
  // The text ends at the first NUL, or at byte 31 when there is none, and is converted from GBK to
  // UTF-8. The case filling the field has 15 + 4 + 12 = 31 bytes, so its two characters are
  // followed by text up to the very end. The expected "b" is a separate literal because b is a hex
  // digit and would otherwise be read as part of the escape \xBD.
  const std::vector<Case> cases = {
      {"GBK then NUL padding", pad({0xBB, 0xF0, 0xBE, 0xAF}), "火警"},
      {"no NUL: all 31 bytes", Bytes(31, 'A'), std::string(31, 'A')},
      {"cut at the first NUL", pad({'a', 'b', 0, 'c', 'd'}), "ab"},
      {"GBK filling the field", Cat({Bytes(15, 'x'), {0xD6, 0xF7, 0xBB, 0xFA}, Bytes(12, 'y')}),
       std::string(15, 'x') + "主机" + std::string(12, 'y')},
      {"invalid byte becomes U+FFFD", pad({'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b"},
      {"lead byte cut by the padding", pad({'a', 0xBB}), "a\xEF\xBF\xBD"},
      {"empty", Bytes(31, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: a field of another length would shift the stamp and make the case
    // fail for the wrong reason.
    ASSERT_EQ(c.field.size(), 31u);
    auto entries = MustDecode(bffComponentStateDecoder(),
                              Unit(2, 1, Cat({{1, 2, 3, 0x0A, 0x0B, 0xC0, 0xFF, 0, 0}, c.field, Stamp(2026, 3, 5, 8, 9, 10)})));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::get<std::string>(entries[0]->Fields().at("description")), c.want);
  }
}

TEST(ComponentStateDecoderTest, ComponentAndFlags) {
  const Bytes description(31, 0);
  auto entries = MustDecode(
      bffComponentStateDecoder(),
      Unit(2, 2, Cat({{1, 2, 3, 0x0A, 0x0B, 0xC0, 0xFF, 0x01, 0x01}, description, Stamp(2026, 3, 5, 8, 9, 10),
                      {4, 5, 6, 0, 0, 0, 1, 0x04, 0x82}, description, Stamp(2026, 3, 5, 8, 9, 11)})));
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = As<BuildingComponentStateEntry>(entries[0]);
  // System type 1 and address 2 fill the two high bytes. The low half is FFFF for a component too,
  // so entries of different components in one system share this identifier.
  EXPECT_EQ(a.Identifier(), 0x0102FFFFu);
  EXPECT_EQ(a.SystemType(), 1);
  EXPECT_EQ(a.SystemAddress(), 2);
  EXPECT_EQ(a.ComponentType(), 3);
  // The four address bytes are written in the order sent, as lower-case hex with leading zeros
  // kept.
  EXPECT_EQ(a.ComponentAddress(), "0a0bc0ff");
  EXPECT_EQ(base::FormatDateTime(a.Time()), "2026-03-05 08:09:10");
  std::vector<std::string> keys = {"state",     "fire",      "fault",     "shield",    "supervisory", "running",
                                   "feedback",  "delay",     "powerFault", "reverse9", "reverse10",   "reverse11",
                                   "reverse12", "reverse13", "reverse14", "reverse15", "description"};
  // Flag bytes 0x01, 0x01 are bit 0 and bit 8.
  ExpectFlags(a.Fields(), keys, {"state", "powerFault"});
  const auto& b = As<BuildingComponentStateEntry>(entries[1]);
  EXPECT_EQ(b.ComponentAddress(), "00000001");
  // 0x04 is bit 2, "fault"; 0x82 holds bits 1 and 7 of the second byte, so bits 9 and 15.
  ExpectFlags(b.Fields(), keys, {"fault", "reverse9", "reverse15"});
}

TEST(AnalogTest, Names) {
  // Beyond the named codes 0 to 12, the cases sit on both sides of each range border: 12 and 13,
  // 24 and 25, 127 and 128, then the highest code, 255.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "unused"},        {1, "eventCounter"},          {2, "height"},        {3, "temperature"},
      {4, "pressureMPa"},   {5, "pressurekPa"},           {6, "gasConcentration"}, {7, "time"},
      {8, "voltage"},       {9, "amps"},                  {10, "flow"},         {11, "airVolume"},
      {12, "airVelocity"},  {13, "userCustomDefined(13)"}, {24, "userCustomDefined(24)"},
      {25, "reverse(25)"},  {127, "reverse(127)"},        {128, "userCustomDefined(128)"},
      {255, "userCustomDefined(255)"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    // Analog has no enumerators but a fixed underlying type, so converting a code from 0 to 255 is
    // well defined.
    EXPECT_EQ(Name(Analog(code)), name);
  }
}

// One analog object: system 1/1, component type 2 at `address`, analog `type` = `value` at `second`.
Bytes AnalogObject(Bytes address, uint8_t type, Bytes value, int second) {
  // The parts take 3 + 4 + 1 + 2 + 6 bytes, which is kObjectSize, 16. `value` is given low byte
  // first, so {0x19, 0} is 25.
  return Cat({{1, 1, 2}, address, {type}, value, Stamp(2026, 3, 5, 8, 9, second)});
}

TEST(ComponentAnalogDecoderTest, GroupsByComponentAndSecond) {
  const Bytes addr = {0, 0, 0, 1};
  struct Group {
    std::string address;
    std::string time;
    std::map<std::string, int16_t> analogs;
  };
  struct Case {
    std::string name;
    std::vector<Bytes> objects;
    std::vector<Group> want;  // in order of first appearance
  };
  // Objects share an entry when component and second both match, even if others lie between them,
  // and entries keep the order in which their groups first appear. Values are signed 16-bit:
  // {0x9C, 0xFF} is 0xFF9C, or -100, and {0xFF, 0x7F} is 0x7FFF, or 32767.
  const std::vector<Case> cases = {
      {"one component, one second, two quantities",
       {AnalogObject(addr, 3, {0x19, 0}, 10), AnalogObject(addr, 4, {0x02, 0}, 10)},
       {{"00000001", "2026-03-05 08:09:10", {{"temperature", 25}, {"pressureMPa", 2}}}}},
      {"addresses differ in one byte",
       {AnalogObject(addr, 3, {1, 0}, 10), AnalogObject({0, 0, 1, 1}, 3, {2, 0}, 10)},
       {{"00000001", "2026-03-05 08:09:10", {{"temperature", 1}}},
        {"00000101", "2026-03-05 08:09:10", {{"temperature", 2}}}}},
      {"seconds differ",
       {AnalogObject(addr, 3, {1, 0}, 10), AnalogObject(addr, 3, {2, 0}, 11)},
       {{"00000001", "2026-03-05 08:09:10", {{"temperature", 1}}},
        {"00000001", "2026-03-05 08:09:11", {{"temperature", 2}}}}},
      {"a later value of the same quantity replaces the earlier",
       {AnalogObject(addr, 3, {1, 0}, 10), AnalogObject(addr, 3, {2, 0}, 10)},
       {{"00000001", "2026-03-05 08:09:10", {{"temperature", 2}}}}},
      {"interleaved components merge with their own groups",
       {AnalogObject(addr, 3, {1, 0}, 10), AnalogObject({9, 9, 9, 9}, 8, {0x9C, 0xFF}, 10),
        AnalogObject(addr, 5, {0xFF, 0x7F}, 10)},
       {{"00000001", "2026-03-05 08:09:10", {{"temperature", 1}, {"pressurekPa", 32767}}},
        {"09090909", "2026-03-05 08:09:10", {{"voltage", -100}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data;
    for (const auto& o : c.objects) data.insert(data.end(), o.begin(), o.end());
    // The declared count is that of the objects sent, not of the groups wanted; merging makes only
    // the entry list shorter.
    auto entries = MustDecode(bffComponentAnalogDecoder(), Unit(3, static_cast<int>(c.objects.size()), data));
    ASSERT_EQ(entries.size(), c.want.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = As<BuildingComponentAnalogValueEntry>(entries[i]);
      EXPECT_EQ(e.ComponentAddress(), c.want[i].address);
      EXPECT_EQ(base::FormatDateTime(e.Time()), c.want[i].time);
      EXPECT_EQ(e.Analogs, c.want[i].analogs);
      // Fields() holds the analog values alone, directly under their names; component address and
      // time are reached through the entry's own accessors.
      FieldMap fields;
      for (const auto& [k, v] : c.want[i].analogs) fields.emplace(k, v);
      EXPECT_EQ(e.Fields(), fields);
    }
  }
}

TEST(ComponentAnalogDecoderTest, MergedObjectsWarnThroughTheRegistry) {
  // Declared before the registry, whose callback refers to it, so it is destroyed after the
  // registry. The callback copies each view into a string, as the text need not outlive the call.
  std::vector<std::string> warnings;
  auto decoders = NewDataUnitDecoders([&](std::string_view w) { warnings.emplace_back(w); }, Clock());
  const Bytes addr = {0, 0, 0, 1};
  auto r = decoders->Decode(Unit(3, 2, Cat({AnalogObject(addr, 3, {1, 0}, 10), AnalogObject(addr, 4, {2, 0}, 10)})));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Both objects fall into one group, so two declared objects give one entry. The mismatch is
  // reported as a warning and the decoding still succeeds.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(warnings, std::vector<std::string>{"信息对象数目不匹配, 数据单元中的数据项数量为 2 项, 实际解析结果为 1 项"});
}

TEST(OperationRecordDecoderTest, EventsInOrder) {
  auto entries = MustDecode(bffOperationRecordEventDecoder(),
                            Unit(4, 2, Cat({{1, 2, 0x21, 7}, Stamp(2026, 3, 5, 8, 9, 10),
                                            {3, 4, 0xC0, 200}, Stamp(2026, 3, 5, 8, 9, 11)})));
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = As<BFFSystemOperationRecordEventEntry>(entries[0]);
  // The identifier is the data unit type, 4, and not one built from system type and address as for
  // the state entries.
  EXPECT_EQ(a.Identifier(), 4u);
  EXPECT_EQ(a.SystemType, 1);
  EXPECT_EQ(a.SystemAddress, 2);
  const std::vector<std::string> keys = {"operator", "operationTime", "reset", "silencer", "manualAlarm",
                                         "eliminateAlarm", "selfCheck", "confirm", "testOp", "reverse"};
  FieldMap fa = a.Fields();
  // 0x21 is bits 0 and 5; the second record's 0xC0 is bits 6 and 7.
  ExpectFlags(fa, keys, {"reset", "confirm"});
  // Comparing with an int64_t value fixes the stored type as well as the number. The second
  // record's operator, 200, shows that the byte is read as unsigned.
  EXPECT_EQ(fa.at("operator"), FieldValue(int64_t{7}));
  EXPECT_EQ(fa.at("operationTime"), FieldValue(std::string("2026-03-05 08:09:10")));
  const auto& b = As<BFFSystemOperationRecordEventEntry>(entries[1]);
  EXPECT_EQ(b.SystemType, 3);
  FieldMap fb = b.Fields();
  ExpectFlags(fb, keys, {"testOp", "reverse"});
  EXPECT_EQ(fb.at("operator"), FieldValue(int64_t{200}));
}

TEST(SoftwareVersionDecoderTest, VersionTextAndFrameTime) {
  auto entries = MustDecode(bffSoftwareVersionDecoder(), Unit(5, 1, {1, 0, 2, 10}));
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = As<BuildingProtoVersionEntry>(entries[0]);
  // The bytes 2 and 10 are major and sub version, printed in decimal without padding, so the text
  // is "2.10". The object carries no stamp, which is why the entry's time is the frame's.
  EXPECT_EQ(e.Fields(), (FieldMap{{"softwareVersion", std::string("2.10")}}));
  EXPECT_EQ(e.Identifier(), 0x0100FFFFu);
  EXPECT_EQ(e.Time(), test_units::FrameTime());
}

TEST(SystemConfigDecoderTest, Outcomes) {
  // An empty `error` means that decoding must succeed and give `configs`; otherwise only the
  // message is compared.
  struct Case {
    std::string name;
    int count;
    Bytes data;
    std::vector<std::string> configs;
    std::string error;
  };
  // The second number in an error's data[a-b] is the end the object would need, exclusive: a
  // three-byte head plus length 10 gives 13 against 8 bytes present. A second object starting at 4
  // with length 3 needs 4 + 3 + 3 = 10. A head byte that is absent is reported as 0. The length
  // byte alone bounds the text, so NUL bytes stay, and the expected string is built with an
  // explicit size to hold one.
  const std::vector<Case> cases = {
      {"two objects, GBK and ASCII", 2, Cat({{1, 2, 4, 0xC5, 0xE4, 0xD6, 0xC3}, {3, 4, 2, 'o', 'k'}}), {"配置", "ok"}, ""},
      {"empty description", 1, {1, 2, 0}, {""}, ""},
      {"NUL bytes are kept", 1, {1, 2, 3, 'a', 0, 'b'}, {std::string("a\0b", 3)}, ""},
      {"bytes after the last object are ignored", 1, {1, 2, 1, 'a', 9, 9}, {"a"}, ""},
      {"description shorter than its length byte", 1, Cat({{1, 2, 10}, Bytes(5, 'x')}), {},
       "解析系统配置: 系统类型=1,系统地址=2. 数据单元长度不匹配, 读取数据内容为 data[0-13], 实际 data 的长度为 8"},
      {"second object cut short", 2, {1, 2, 1, 'a', 5, 6, 3, 'b'}, {},
       "解析系统配置: 系统类型=5,系统地址=6. 数据单元长度不匹配, 读取数据内容为 data[4-10], 实际 data 的长度为 8"},
      {"data ends inside a head", 2, {1, 2, 1, 'a', 5}, {},
       "解析系统配置: 系统类型=5,系统地址=0. 数据单元长度不匹配, 读取数据内容为 data[4-7], 实际 data 的长度为 5"},
      {"no data for a declared object", 1, {}, {},
       "解析系统配置: 系统类型=0,系统地址=0. 数据单元长度不匹配, 读取数据内容为 data[0-3], 实际 data 的长度为 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bffSystemConfigDecoder().Decode(Unit(6, c.count, c.data), Clock());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // A failed result holds no list, not even of the objects read before the bad one, so the
      // checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), c.configs.size());
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ(std::get<std::string>((*r)[i]->Fields().at("systemConfig")), c.configs[i]);
      EXPECT_EQ(As<BuildingSystemConfigEntry>((*r)[i]).Time(), test_units::FrameTime());
    }
  }
}

TEST(SystemTimeDecoderTest, FieldsGiveTheFacilityClockTimeTheFrame) {
  auto entries = MustDecode(bffSystemTimeDecoder(), Unit(8, 1, Cat({{1, 2}, Stamp(2026, 1, 2, 3, 4, 5)})));
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = As<BuildingSystemTimeEntry>(entries[0]);
  // The stamp inside the object is reported as a field only; the entry's own time stays the
  // frame's, so a facility clock that is wrong does not shift the entry.
  EXPECT_EQ(e.Fields(), (FieldMap{{"systemTime", std::string("2026-01-02 03:04:05")}}));
  EXPECT_EQ(e.Time(), test_units::FrameTime());
  EXPECT_EQ(e.Identifier(), 0x0102FFFFu);
}

}  // namespace
}  // namespace protocol
