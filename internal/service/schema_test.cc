/*
 * Checks the schema text against the code that must agree with it. The document is turned into
 * strict JSON and walked by key path, while the expected names come from decoding units with the
 * standard decoders, so a name changed on one side alone fails. Further tests pin the choice lists
 * with their labels, and configure a device with each offered name to see that lookups by decoded
 * key find a tag.
 */
#include "internal/service/schema.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/service/types.h"
#include "pkg/base/json_value.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoders_bff.h"
#include "pkg/protocol/test_units.h"

namespace service {
namespace {

using base::json::Value;
using protocol::test_units::Cat;
using protocol::test_units::Stamp;
using protocol::test_units::Unit;

// The document read as JSON: without its parentheses and the commas before closing brackets.
Value parsedSchema() {
  std::string_view doc = DriverSchema();
  EXPECT_TRUE(doc.starts_with("({") && doc.ends_with("})"));
  std::string text(doc.substr(1, doc.size() - 2));
  // Drops the comma in text such as "255 }, }" so that a strict parser accepts it. The pattern
  // knows nothing of string literals, so no label may hold a comma directly followed by a closing
  // bracket or brace.
  text = std::regex_replace(text, std::regex(R"(,(\s*[\]}]))"), "$1");
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v ? *v : Value();
}

// Walks down one key at a time. The result refers into v, so v must outlive it: pass a named
// document, not a temporary.
const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
  static const Value kNull;
  const Value* cur = &v;
  for (std::string_view key : path) {
    cur = cur->Find(key);
    if (cur == nullptr) {
      ADD_FAILURE() << "missing key " << key;
      // The failure is recorded but does not stop the test, so callers get a valid empty value to
      // go on with.
      return kNull;
    }
  }
  return *cur;
}

// Keeps the list's order, which the comparisons with the required lists depend on.
std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (const Value& item : list.items) out.push_back(item.text);
  return out;
}

// The field keys of the entries the standard decoders make from one unit.
std::set<std::string> decodedKeys(uint8_t type, int count, const std::vector<uint8_t>& data) {
  auto decoders = protocol::NewDataUnitDecoders(nullptr, protocol::test_units::Clock());
  auto entries = decoders->Decode(Unit(type, count, data));
  EXPECT_TRUE(entries.has_value()) << entries.error().message();
  std::set<std::string> keys;
  // An empty set makes the caller's comparison or lookup loop end without touching a missing
  // result; the failure is already recorded above.
  if (!entries) return keys;
  for (const auto& e : *entries) {
    for (const auto& [k, v] : e->Fields()) keys.insert(k);
  }
  return keys;
}

const std::vector<uint8_t> kTime = Stamp(2026, 12, 15, 11, 0, 0);
// System type 1, address 0, component type 31, component address 0a0b0c0d.
const std::vector<uint8_t> kComponent = {1, 0, 31, 0x0a, 0x0b, 0x0c, 0x0d};

// Both state bytes are 0xff, setting all 16 bits; the schema offers 16 names for them.
std::set<std::string> systemStateKeys() { return decodedKeys(1, 1, Cat({{1, 0, 0xff, 0xff}, kTime})); }
std::set<std::string> componentStateKeys() {
  // Two state bytes and 31 bytes of text: 16 bit names plus "description" make the 17 offered
  // names.
  return decodedKeys(2, 1, Cat({kComponent, {0xff, 0xff}, std::vector<uint8_t>(31, 'a'), kTime}));
}
std::set<std::string> analogKeys() {
  std::vector<uint8_t> data;
  // One object for each analog code from 1 to 12, all in one unit. The count given to decodedKeys
  // below must match this loop's bound.
  for (uint8_t analog = 1; analog <= 12; ++analog) data = Cat({data, kComponent, {analog, 1, 0}, kTime});
  return decodedKeys(3, 12, data);
}
std::set<std::string> uitdStateKeys() { return decodedKeys(21, 1, Cat({{0xff}, kTime})); }

TEST(SchemaTest, ValueNamesAreTheDecodersFieldKeys) {
  const Value doc = parsedSchema();
  // Equal pointers, not just equal text: the second call must not rebuild the document.
  EXPECT_EQ(DriverSchema().data(), DriverSchema().data());
  EXPECT_EQ(at(doc, {"key"}).text, "service-fire-fighting-2011");
  struct Case {
    std::string_view field;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {"buildingSystemState", systemStateKeys()},
      {"buildingComponentRunningState", componentStateKeys()},
      {"buildingComponentAnalog", analogKeys()},
      {"uitdRunningState", uitdStateKeys()},
  };
  for (std::string_view level : {"model", "device"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(level) + " " + std::string(c.field));
      const Value& field = at(doc, {level, "properties", "tags", "items", "properties", c.field});
      std::vector<std::string> offered = texts(at(field, {"enum"}));
      // Set equality catches a name missing from the schema as well as one no decoder produces.
      EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), c.keys);
      // The set above hides repeats, so the list's length is compared too.
      EXPECT_EQ(offered.size(), c.keys.size()) << "a name is offered twice";
      EXPECT_EQ(at(field, {"enum_title"}).items.size(), offered.size());
    }
  }
}

TEST(SchemaTest, ChoiceListsAndLabels) {
  const Value doc = parsedSchema();
  for (std::string_view level : {"model", "device"}) {
    SCOPED_TRACE(level);
    const Value& props = at(doc, {level, "properties", "tags", "items", "properties"});
    const Value& types = at(props, {"dataUnitType"});
    std::vector<int64_t> codes;
    for (size_t i = 0; i < types.Find("enum")->items.size(); ++i) {
      int64_t code = types.Find("enum")->items[i].i;
      codes.push_back(code);
      // Each label must be the protocol package's own name for the code at the same position.
      EXPECT_EQ(types.Find("enum_title")->items.at(i).text, protocol::String(static_cast<protocol::DataUnitType>(code)));
    }
    EXPECT_EQ(codes, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 21, 24, 25, 26, 28}));

    const Value& systems = at(props, {"systemType"});
    ASSERT_EQ(systems.Find("enum")->items.size(), 16u);
    EXPECT_EQ(systems.Find("enum_title")->items.size(), 16u);
    EXPECT_EQ(systems.Find("enum_title")->items[0].text, "火灾报警系统 (系统类型值: 1)");
    EXPECT_EQ(systems.Find("enum_title")->items[5].text, "水喷雾灭火系统 (泵启动方式, 系统类型值: 14)");

    const Value& components = at(props, {"componentType"});
    // Fatal on a wrong size, because the loop below indexes both lists up to 66.
    ASSERT_EQ(components.Find("enum")->items.size(), 66u);
    ASSERT_EQ(components.Find("enum_title")->items.size(), 66u);
    for (size_t i = 0; i < 66; ++i) {
      std::string label = components.Find("enum_title")->items[i].text;
      // Only the end of the label counts, since a label may hold earlier parentheses: code 32 has
      // "(S 型)(32)".
      EXPECT_TRUE(label.ends_with("(" + std::to_string(components.Find("enum")->items[i].i) + ")")) << label;
    }
    EXPECT_EQ(texts(at(doc, {level, "properties", "tags", "items", "required"})),
              (std::vector<std::string>{"id", "name", "dataUnitType"}));
  }
  EXPECT_EQ(at(doc, {"model", "properties", "tags", "items", "properties", "componentAddress", "description"}).text,
            "部件地址, 使用 hex 形式表示, 不区分大小写, 长度为 8");
  EXPECT_EQ(at(doc, {"device", "properties", "tags", "items", "properties", "componentAddress", "description"}).text,
            "部件地址, 使用 hex 形式表示, 不区分大小写");
  EXPECT_EQ(texts(at(doc, {"driver", "properties", "settings", "required"})),
            (std::vector<std::string>{"address", "subVersion"}));
  EXPECT_EQ(texts(at(doc, {"device", "properties", "settings", "required"})), (std::vector<std::string>{"deviceAddress"}));
}

// A tag configured with any name the schema offers receives the value of a decoded entry carrying it.
TEST(SchemaTest, OfferedNamesReachConfiguredTags) {
  const Value doc = parsedSchema();
  const Value& props = at(doc, {"device", "properties", "tags", "items", "properties"});
  model::Device device{.Id = "d1", .ModelId = "m1"};
  device.Config.Settings.DeviceAddress = "10000000000a";
  struct Kind {
    std::string_view field;
    int64_t type;
  };
  for (Kind k : {Kind{"buildingSystemState", 1}, Kind{"buildingComponentRunningState", 2},
                 Kind{"buildingComponentAnalog", 3}, Kind{"uitdRunningState", 21}}) {
    for (const std::string& name : texts(at(props, {k.field, "enum"}))) {
      model::Tag t;
      // Names such as "fire" occur in several kinds, so the ID records which kind a tag was made
      // for.
      t.Tag.ID = std::string(k.field) + "." + name;
      t.DataUnitType = k.type;
      t.SystemType = 1;
      t.ComponentType = 31;
      // Upper case here and lower case in the lookup below: the address must match regardless of
      // case.
      t.ComponentAddress = "0A0B0C0D";
      // All four fields get the name, so only DataUnitType tells the kinds apart.
      t.BuildingSystemState = t.BuildingComponentRunningState = t.BuildingComponentAnalog = t.UITDRunningState = name;
      device.Config.Tags.push_back(t);
    }
  }
  auto built = NewBuiltinDevice(base::Context(), device);
  ASSERT_TRUE(built.has_value());
  // The keys come from the decoders, not from the schema list the tags were built from.
  for (const std::string& key : systemStateKeys()) {
    EXPECT_NE(built->GetSystemTag(1, 0, key), nullptr) << key;
  }
  for (const std::set<std::string>& keys : {componentStateKeys(), analogKeys()}) {
    for (const std::string& key : keys) EXPECT_NE(built->GetComponentTag(1, 0, 31, "0a0b0c0d", key), nullptr) << key;
  }
  for (const std::string& key : uitdStateKeys()) {
    const model::Tag* t = built->GetTag(key);
    ASSERT_NE(t, nullptr) << key;
    // A system or component tag also named "fire" must not be returned for the device's own state.
    EXPECT_EQ(t->Tag.ID, "uitdRunningState." + key);
  }
}

}  // namespace
}  // namespace service
