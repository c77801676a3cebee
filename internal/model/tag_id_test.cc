/*
 * Pins the key each data unit type yields and the error text returned in its place. Tags come from
 * makeTag, which fills every part a key may need, so a test changes only the part it is about.
 */
#include <gtest/gtest.h>

#include "internal/model/model.h"

namespace model {
namespace {

// The name goes into all four state fields, so a table row need not say which one its type reads.
Tag makeTag(int64_t type, std::string_view name = "") {
  Tag t;
  t.Tag.ID = "t1";
  t.DataUnitType = type;
  t.SystemType = 1;
  t.SystemAddress = 2;
  t.ComponentType = 31;
  t.ComponentAddress = "0a0b0c0d";
  t.BuildingSystemState = t.BuildingComponentRunningState = t.BuildingComponentAnalog = t.UITDRunningState =
      std::string(name);
  return t;
}

TEST(TagIdTest, KeysByDataUnitType) {
  struct Case {
    int64_t type;
    std::string_view name;
    std::string want;
    bool ok;
  };
  // Where ok is false, want holds the error text, or nothing when only the state name is empty.
  const Case cases[] = {
      {1, "fire", "1/2/fire", true},
      {257, "fire", "1/2/fire", true},  // only the low 8 bits count
      {2, "fault", "1/2/31/0A0B0C0D/fault", true},
      {3, "temperature", "1/2/31/0A0B0C0D/temperature", true},
      {5, "", "1/2/softwareVersion", true},
      {6, "", "1/2/systemConfig", true},
      {7, "", "1/2/31/0A0B0C0D/componentConfig", true},
      {8, "", "1/2/systemTime", true},
      {21, "mainPowerFault", "mainPowerFault", true},
      {21, "", "", true},  // filed under the empty key
      {25, "", "uitdSoftwareVersion", true},
      {26, "", "uitdConfig", true},
      {28, "", "uitdSystemTime", true},
      {1, "", "", false},
      {2, "", "", false},
      {3, "", "", false},
      {4, "x", "不支持的数据单元类型: 上传建筑消防设施操作信息", false},
      {24, "x", "不支持的数据单元类型: 上传用户信息传输装置操作信息", false},
      {61, "x", "不支持的数据单元类型: 读建筑消防设施系统状态", false},
      {0, "x", "不支持的数据单元类型: 预留", false},
      {9, "x", "不支持的数据单元类型: 用户自定义(9)", false},
      {100, "x", "不支持的数据单元类型: 预留(100)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.name);
    auto [key, ok] = makeTag(c.type, c.name).TagId();
    EXPECT_EQ(key, c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(TagIdTest, ComponentAddressFormsShareAKey) {
  Tag hex = makeTag(2, "fault");
  Tag list = makeTag(2, "fault");
  // Decimal 10,11,12,13 are the bytes 0a 0b 0c 0d, so both forms end up as "0A0B0C0D" in the key.
  list.ComponentAddress = "10,11,12,13";
  EXPECT_EQ(hex.TagId(), list.TagId());
}

TEST(TagIdTest, ComponentAddressFailuresComeFirst) {
  // Types 2, 3 and 7 can have a key; the other three cannot, yet they also report the address,
  // because it is resolved before the type is looked up.
  for (int64_t type : {2, 3, 7, 62, 63, 67}) {
    SCOPED_TRACE(type);
    Tag t = makeTag(type, "fault");
    t.ComponentAddress = "0a0b";
    EXPECT_EQ(t.TagId(), TextResult("无效的部件地址 '0a0b', 必须为 hex 格式, 长度 8", false));
  }
  Tag system = makeTag(1, "fire");
  system.ComponentAddress = "0a0b";  // not part of a system key
  EXPECT_EQ(system.TagId(), TextResult("1/2/fire", true));
}

TEST(TagIdTest, CompactTagId) {
  Tag t;
  EXPECT_EQ(t.compactTagId("1/2", ""), TextResult("", false));
  EXPECT_EQ(t.compactTagId("", "fire"), TextResult("fire", true));
  EXPECT_EQ(t.compactTagId("1/2", "fire"), TextResult("1/2/fire", true));
}

}  // namespace
}  // namespace model
