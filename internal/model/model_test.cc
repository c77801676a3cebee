/*
 * Checks that one JSON document fills the nested instance, model, device and tag records, that
 * badly typed values are refused with the field's path, and that mergeConfig works out what each
 * device ends up with. The first two tests go through base::json::Unmarshal, while the merge test
 * builds its records by hand with the two tag helpers. Each test has its own objects, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include "internal/model/model.h"

namespace model {
namespace {

// The "unknown" key on the device's tag must be skipped without failing the read. The device
// spells its keys "ID" and "Project" where the model has "id" and "project".
constexpr std::string_view kInstance = R"({
  "id": "inst-1", "name": "fire", "driverType": "gbt",
  "device": {"settings": {"address": "0106090A1013", "majorVersion": 1, "subVersion": 2,
                          "network": {"timeout": 30}}},
  "tables": [{
    "id": "m1", "project": "p1",
    "device": {
      "tags": [{"id": "fire", "name": "火警", "fixed": 2, "range": {"method": "valid"},
                "dataUnitType": 1, "systemType": 1, "systemAddress": 0, "buildingSystemState": "fire"}],
      "commands": [{"name": "查岗命令", "showName": "查岗", "ops": [{"x": 1}, {}],
                    "params": {"查岗命令": {"timeout": 10}}}]},
    "devices": [{"ID": "d1", "Project": "other", "device": {
      "settings": {"DeviceAddress": "10000000000a", "systemType": 1, "systemAddress": 3},
      "tags": [{"id": "a", "dataUnitType": 21, "uitdRunningState": "fire", "unknown": true}]}}]
  }]
})";

TEST(DriverInstanceTest, ReadsTheStartDocument) {
  DriverInstance inst;
  ASSERT_TRUE(base::json::Unmarshal(kInstance, inst).ok());
  EXPECT_EQ(inst.ID, "inst-1");
  EXPECT_EQ(inst.DriverType, "gbt");
  EXPECT_EQ(inst.Config.Settings.Address, "0106090A1013");
  EXPECT_EQ(inst.Config.Settings.SubVersion, 2);
  // ASSERT rather than EXPECT before indexing: a wrong size ends the test instead of reading past
  // the vector.
  ASSERT_EQ(inst.Models.size(), 1u);
  const Model& m = inst.Models[0];
  EXPECT_EQ(m.ProjectId, "p1");
  ASSERT_EQ(m.Config.Tags.size(), 1u);
  const Tag& t = m.Config.Tags[0];
  EXPECT_EQ(t.Tag.ID, "fire");
  EXPECT_EQ(t.Tag.Name, "火警");
  EXPECT_EQ(t.Tag.Fixed, 2);
  ASSERT_TRUE(t.Tag.Range.has_value());
  EXPECT_EQ(t.Tag.Range->Method, "valid");
  // Data unit type 1 builds its key from systemType 1, systemAddress 0 and buildingSystemState
  // "fire", hence "1/0/fire".
  EXPECT_EQ(t.TagId(), TextResult("1/0/fire", true));
  ASSERT_EQ(m.Config.Commands.size(), 1u);
  // The empty object in "ops" counts as an operation too.
  EXPECT_EQ(m.Config.Commands[0].Ops.size(), 2u);
  EXPECT_EQ(m.Config.Commands[0].Params.at("查岗命令").Find("timeout")->i, 10);
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(m.Devices[0].Id, "d1");
  // Reading keeps the device's own project, although its model says "p1"; only mergeConfig
  // replaces it.
  EXPECT_EQ(m.Devices[0].ProjectId, "other");
  EXPECT_EQ(m.Devices[0].Config.Settings.DeviceAddress, "10000000000a");
  EXPECT_EQ(m.Devices[0].Config.Settings.SystemAddress, 3);
  EXPECT_EQ(m.Devices[0].Config.Tags[0].UITDRunningState, "fire");
}

TEST(DriverInstanceTest, RefusesTextOrFractionWhereAnIntegerIsExpected) {
  struct Case {
    std::string_view doc, want;
  };
  // The path joins the field names with dots and leaves out array positions. A refused number is
  // quoted in the message, a refused string is not.
  const Case cases[] = {
      {R"({"tables":[{"device":{"tags":[{"dataUnitType":"1"}]}}]})",
       "json: cannot unmarshal string into field tables.device.tags.dataUnitType of type int64"},
      {R"({"device":{"settings":{"majorVersion":1.5}}})",
       "json: cannot unmarshal number 1.5 into field device.settings.majorVersion of type int64"},
      {R"({"tables":[{"devices":[{"device":{"settings":{"systemType":"x"}}}]}]})",
       "json: cannot unmarshal string into field tables.devices.device.settings.systemType of type int64"},
      {R"({"tables":[{"device":{"commands":[{"ops":[1]}]}}]})",
       "json: cannot unmarshal number 1 into field tables.device.commands.ops of type Op"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    DriverInstance inst;
    EXPECT_EQ(base::json::Unmarshal(c.doc, inst).message(), c.want);
  }
}

Tag tagWithId(std::string id, std::string name = "") {
  Tag t;
  t.Tag.ID = std::move(id);
  t.Tag.Name = std::move(name);
  return t;
}

// Flattens tags to "id:name", so one comparison covers order, duplicates and which side a tag came
// from.
std::vector<std::string> idsAndNames(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const Tag& t : tags) out.push_back(t.Tag.ID + ":" + t.Tag.Name);
  return out;
}

TEST(MergeConfigTest, EffectiveDevices) {
  Model m;
  m.Id = "m1";
  m.ProjectId = "p1";
  m.Config.Tags = {tagWithId("b", "model"), tagWithId("c", "model-1"), tagWithId("c", "model-2")};
  m.Config.Commands = {Command{.Name = "model-command"}};
  m.Config.Settings.Address = "0106090A1013";

  // "x" and "y" differ from the model's "p1" and "m1", so the checks below show that the merge
  // overwrites them.
  Device own{.Id = "d1", .ProjectId = "x", .ModelId = "y"};
  own.Config.Tags = {tagWithId("a", "own"), tagWithId("b", "own"), tagWithId("a", "own-again")};
  own.Config.Commands = {Command{.Name = "own-command"}};
  own.Config.Settings.DeviceAddress = "10000000000A";
  Device bare{.Id = "d2"};
  m.Devices = {own, bare};

  Model got = mergeConfig(m);
  ASSERT_EQ(got.Devices.size(), 2u);
  // Own tags come first, in order and with the repeated "a" kept. The model's "b" yields to the
  // device's, and of the model's two "c" tags only the first is added.
  EXPECT_EQ(idsAndNames(got.Devices[0].Config.Tags),
            (std::vector<std::string>{"a:own", "b:own", "a:own-again", "c:model-1"}));
  // A device without tags gets the model's list as it stands, both "c" tags included.
  EXPECT_EQ(idsAndNames(got.Devices[1].Config.Tags),
            (std::vector<std::string>{"b:model", "c:model-1", "c:model-2"}));
  for (const Device& d : got.Devices) {
    SCOPED_TRACE(d.Id);
    EXPECT_EQ(d.ProjectId, "p1");
    EXPECT_EQ(d.ModelId, "m1");
  }
  EXPECT_EQ(got.Devices[0].Config.Commands.size(), 1u);
  EXPECT_EQ(got.Devices[0].Config.Commands[0].Name, "own-command");
  EXPECT_EQ(got.Devices[0].Config.Settings.DeviceAddress, "10000000000A");
  // Commands, unlike tags, are not inherited: the model has one, yet the bare device stays
  // without.
  EXPECT_TRUE(got.Devices[1].Config.Commands.empty());
  EXPECT_EQ(idsAndNames(got.Config.Tags), idsAndNames(m.Config.Tags));
  EXPECT_EQ(got.Config.Settings.Address, "0106090A1013");
}

}  // namespace
}  // namespace model
