/*
 * Checks the device registry through its public calls: tests build model tags and devices with
 * small helpers, register them, then look them up by id, address and tag key. The fixture swaps
 * the default logger for a capturing one, so what is logged can be compared with the rejections
 * handed back. A randomized test uses registration device by device as the reference for
 * BuildDevices, which takes whole models. The remaining tests pin address and key forms, which tag
 * wins under a shared key, and when devices share one tag table.
 */
#include "internal/service/types.h"

#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "runtime/logger/logger.h"
#include "runtime/logger/test_support.h"

namespace service {
namespace {

// Builds a tag in system 1/0 with component type 31, so a system tag named "fire" is filed under
// "1/0/fire" and a component tag under "1/0/31/<address>/fire".
model::Tag tag(std::string id, int64_t type, std::string name, std::string componentAddress = "") {
  model::Tag t;
  t.Tag.ID = std::move(id);
  t.DataUnitType = type;
  t.SystemType = 1;
  t.SystemAddress = 0;
  t.ComponentType = 31;
  t.ComponentAddress = std::move(componentAddress);
  // The name goes into all three state fields, so one helper serves system, component and
  // transmission device tags whichever field the type reads.
  t.BuildingSystemState = t.BuildingComponentRunningState = t.UITDRunningState = std::move(name);
  return t;
}

// A tag that is valid except perhaps for its rounding places, so a rejection can come from `fixed`
// alone.
model::Tag rounded(std::string id, int32_t fixed) {
  model::Tag t = tag(std::move(id), 1, "fire");
  t.Tag.Fixed = fixed;
  return t;
}

// The parameter `model` does not get in the way of `model::Tag` and `model::Device`: a name before
// `::` is looked up among namespaces and types only.
model::Device device(std::string model, std::string id, std::string address, std::vector<model::Tag> tags) {
  model::Device d{.Id = std::move(id), .ModelId = std::move(model)};
  d.Config.Settings.DeviceAddress = std::move(address);
  d.Config.Tags = std::move(tags);
  return d;
}

// Captures what the registry logs, as "LEVEL msg" lines.
class RegistryTest : public testing::Test {
 protected:
  // saved_ was filled when the fixture was constructed, before this call, so it holds the logger
  // that was the default until now.
  void SetUp() override { logger::SetDefault(logger::NewLogger(sink_, true, 5)); }
  // The default logger is process-wide; without this, later tests would go on logging into this
  // fixture's sink.
  void TearDown() override { logger::SetDefault(saved_); }

  // Reads whatever sink_ points to now, so a test that swaps the sink sees only the lines logged
  // since the swap.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines()) {
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      // A line that is not JSON has already failed the test above; skipping it lets the remaining
      // lines still be compared.
      if (v) out.push_back(v->Find("level")->text + " " + v->Find("msg")->text);
    }
    return out;
  }

  // Gives rejections the same "LEVEL msg" form as logged(), so one expected list serves for both.
  static std::vector<std::string> described(const Rejections& rs) {
    std::vector<std::string> out;
    for (const Rejection& r : rs) out.push_back(std::string(logger::SeverityName(r.Level)) + " " + r.Message);
    return out;
  }

  std::shared_ptr<logger::testing::CaptureSink> sink_ = std::make_shared<logger::testing::CaptureSink>();
  logger::Logger saved_ = logger::Default();
};

TEST_F(RegistryTest, RejectionsAreLoggedAndReported) {
  struct Case {
    std::string name;
    std::vector<model::Device> devices;
    std::vector<std::string> registered;  // device ids found afterwards
    std::vector<std::string> want;        // level and message of each rejection, in order
  };
  // A bad tag costs only itself while another tag is accepted: "some tags rejected" loses three of
  // four and keeps d1. When none is left, a further rejection for the device follows those of its
  // tags. For rounding, 65 is just outside the range and -64 just inside; the int32_t minimum is
  // the value whose magnitude does not fit its own type.
  const std::vector<Case> cases = {
      {"valid device", {device("m1", "d1", "10000000000a", {tag("fire", 1, "fire")})}, {"d1"}, {}},
      {"invalid address",
       {device("m1", "d1", "16, 0,0,0,0,10", {tag("fire", 1, "fire")})},
       {},
       {"WARN 解析设备 'd1' 的设备地址失败, 设备 'd1' 的地址 '16, 0,0,0,0,10' 格式不正确, "
        "必须为 6 个数字(0-255)组成并且以逗号分隔"}},
      {"empty address",
       {device("m1", "d1", "", {tag("fire", 1, "fire")})},
       {},
       {"WARN 解析设备 'd1' 的设备地址失败, 设备 'd1' 的地址 '' 格式不正确, 必须为 hex 格式, 长度 12"}},
      {"some tags rejected",
       {device("m1", "d1", "10000000000a",
               {tag("op", 4, "x"), tag("fire", 1, "fire"), tag("blank", 1, ""), tag("part", 2, "fault", "0a0b")})},
       {"d1"},
       {"ERROR 解析设备 'd1' 的数据点 'op' 失败, 不支持的数据单元类型: 上传建筑消防设施操作信息",
        "ERROR 解析设备 'd1' 的数据点 'blank' 失败, ",
        "ERROR 解析设备 'd1' 的数据点 'part' 失败, 无效的部件地址 '0a0b', 必须为 hex 格式, 长度 8"}},
      {"all tags rejected",
       {device("m1", "d1", "10000000000a", {tag("op", 24, "x")})},
       {},
       {"ERROR 解析设备 'd1' 的数据点 'op' 失败, 不支持的数据单元类型: 上传用户信息传输装置操作信息",
        "ERROR 解析设备 'd1' 的数据点, 所有数据点都解析失败"}},
      {"rounding places beyond reach",
       {device("m1", "d1", "10000000000a",
               {rounded("low", std::numeric_limits<int32_t>::min()), rounded("high", 65), rounded("edge", -64)})},
       {"d1"},
       {"ERROR 解析设备 'd1' 的数据点 'low' 失败, 小数位数 fixed=-2147483648 超出范围 [-64, 64]",
        "ERROR 解析设备 'd1' 的数据点 'high' 失败, 小数位数 fixed=65 超出范围 [-64, 64]"}},
      {"no tags", {device("m1", "d1", "10000000000a", {})}, {}, {"ERROR 解析设备 'd1' 的数据点, 所有数据点都解析失败"}},
      {"address held by an earlier device",
       {device("m1", "d1", "10000000000a", {tag("fire", 1, "fire")}),
        device("m2", "d2", "16,0,0,0,0,10", {tag("fire", 1, "fire")})},
       {"d1"},
       {"ERROR 添加设备: 设备表=m2,设备=d2,设备地址=10000000000A. 地址已被设备表 'm1' 的设备 'd1' 使用, 忽略该设备"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink and logger for each case, otherwise logged() would also return the lines of the
    // cases before.
    sink_ = std::make_shared<logger::testing::CaptureSink>();
    logger::SetDefault(logger::NewLogger(sink_, true, 5));
    Rejections rejections;
    auto devices = NewBuiltinDevices();
    for (const model::Device& d : c.devices) devices->AddDevice(base::Context(), d, &rejections);
    EXPECT_EQ(described(rejections), c.want);
    // Compares the whole log, so an extra line, a missing one or a different order fails as well.
    EXPECT_EQ(logged(), c.want);
    // The count together with the lookups below shows that no device beyond the expected ones was
    // registered.
    EXPECT_EQ(devices->size(), c.registered.size());
    for (const std::string& id : c.registered) EXPECT_NE(devices->GetDevice(id), nullptr) << id;
  }
}

TEST_F(RegistryTest, FindsDevicesByIdAndAddressInEitherCase) {
  auto devices = NewBuiltinDevices();
  // Blanks around the whole list are accepted, unlike the blank after a comma in "16, 0,0,0,0,10"
  // above. The numbers are decimal bytes: 16 is 0x10 and 10 is 0x0A, giving 10000000000A.
  model::Device d = device("m1", "d1", " 16,0,0,0,0,10 ", {tag("fire", 1, "fire")});
  d.Config.Settings.SystemType = 257;
  d.Config.Settings.SystemAddress = 3;
  devices->AddDevice(base::Context(), d);

  const BuiltinDevice* byId = devices->GetDevice("d1");
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->TableId, "m1");
  EXPECT_EQ(byId->DeviceAddress, "10000000000A");
  EXPECT_EQ(base::HexEncode(byId->DeviceAddressBytes), "10000000000a");
  // 257 comes back as 1, which is 257 modulo 256.
  EXPECT_EQ(byId->SystemType, 1);
  EXPECT_EQ(byId->SystemAddress, 3);
  EXPECT_EQ(devices->GetDeviceByAddress("10000000000a"), byId);
  EXPECT_EQ(devices->GetDeviceByAddress("10000000000A"), byId);
  EXPECT_EQ(devices->GetDeviceByAddress("10000000000b"), nullptr);
  // Unlike addresses, ids are matched with their case.
  EXPECT_EQ(devices->GetDevice("D1"), nullptr);
}

// The second device has a new address, so it is no address conflict; the id alone makes it replace
// the first record.
TEST_F(RegistryTest, ARepeatedIdReplacesTheRecordAndKeepsTheEarlierAddress) {
  auto devices = NewBuiltinDevices();
  devices->AddDevice(base::Context(), device("m1", "d1", "10000000000a", {tag("fire", 1, "fire")}));
  devices->AddDevice(base::Context(), device("m2", "d1", "10000000000b", {tag("fault", 1, "fault")}));
  const BuiltinDevice* d = devices->GetDevice("d1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->TableId, "m2");
  // The address given with the first registration now leads to the replacing record, the same one
  // the new address finds.
  EXPECT_EQ(devices->GetDeviceByAddress("10000000000A"), d);
  EXPECT_EQ(devices->GetDeviceByAddress("10000000000B"), d);
}

TEST_F(RegistryTest, TagLookups) {
  model::Model m{.Id = "m1"};
  m.Config.Tags = {tag("model-fire", 1, "fire"), tag("uitd", 21, "fire"), tag("model-reset", 1, "reset")};
  m.Devices = {device("", "d1", "10000000000a",
                      {tag("own-fire", 1, "fire"), tag("part-hex", 2, "fault", "0A0B0C0D"),
                       tag("part-list", 2, "fire", "10,11,12,13"), tag("own-fire-2", 1, "fire")})};
  auto devices = BuildDevices(base::Context(), {m});
  const BuiltinDevice* d = devices->GetDevice("d1");
  ASSERT_NE(d, nullptr);

  struct Case {
    std::string name;
    const model::Tag* got;
    std::string want;  // tag id, empty when nothing is found
  };
  // The list 10,11,12,13 is the bytes 0A 0B 0C 0D, so part-hex and part-list have the same address
  // and are told apart by name alone. The lookups pass it in lower case, which has to match both
  // spellings.
  const Case cases[] = {
      // The later tag with the same key wins; model tags come after the device's own.
      {"system fire", d->GetSystemTag(1, 0, "fire"), "model-fire"},
      {"system fire by key", d->GetTag("1/0/fire"), "model-fire"},
      {"other system", d->GetSystemTag(1, 1, "fire"), ""},
      {"a name only the model's shared table files", d->GetSystemTag(1, 0, "reset"), "model-reset"},
      {"a name no table files", d->GetSystemTag(1, 0, "shield"), ""},
      {"component in lower case", d->GetComponentTag(1, 0, 31, "0a0b0c0d", "fault"), "part-hex"},
      {"component written as a list", d->GetComponentTag(1, 0, 31, "0a0b0c0d", "fire"), "part-list"},
      {"other component type", d->GetComponentTag(1, 0, 30, "0a0b0c0d", "fault"), ""},
      {"field names match in case", d->GetComponentTag(1, 0, 31, "0a0b0c0d", "Fault"), ""},
      {"transmission device", d->GetTag("fire"), "uitd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null result is turned into an empty id, so a miss can be expected in the same table as a
    // hit.
    EXPECT_EQ(c.got ? c.got->Tag.ID : "", c.want);
  }
  // The table answers for keys of as many segments as the lookup builds: "fault" is filed for a component
  // only, "reset" only in the model's shared table, "fire" under keys of one, three and five segments.
  const struct {
    std::string_view name;
    size_t segments;
    bool may;
  } filed[] = {{"fault", 5, true}, {"fault", 3, false}, {"reset", 3, true}, {"reset", 5, false},
               {"fire", 1, true},  {"fire", 3, true},   {"fire", 5, true},   {"shield", 3, false},
               {"a/b", 3, true}};
  // Segments are the parts of a key between slashes: "1/0/fire" has three, "1/0/31/0A0B0C0D/fault"
  // five. A false answer must be certain, but a true one need not be: "a/b" is expected to be true
  // though no tag has that name.
  for (const auto& f : filed) EXPECT_EQ(d->Tags->mayFile(f.name, f.segments), f.may) << f.name << " " << f.segments;
}

// A model's devices registered at once share its tags, yet every device ends exactly as its effective
// configuration (model::mergeConfig) registered device by device would: the same devices, rejections in
// the same order, and the same tag under every key. Models are drawn at random from a few ids, keys,
// invalid tags and addresses, so that own tags replace, add to and hide the model's by id and by key.
TEST_F(RegistryTest, AModelRegistersAsItsMergedDevicesDo) {
  // The seed is fixed, so a failing round comes up again on the next run with the same standard
  // library.
  std::mt19937 random(23);
  // Options are equally likely, so repeating one raises its odds: "system" listed twice below is
  // drawn two times in five.
  auto pick = [&](auto... options) {
    const std::vector<std::string> all = {options...};
    return all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(random)];
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  int serial = 0;
  auto randomTag = [&] {
    model::Tag t;
    const std::string kind = pick("system", "system", "component", "uitd", "unsupported");
    if (kind == "system") t = tag("", 1, pick("fire", "fault", ""));
    if (kind == "component") t = tag("", 2, pick("fire", "fault"), pick("0a0b0c0d", "10,11,12,13", "bad"));
    if (kind == "uitd") t = tag("", 21, pick("fire", "state"));
    if (kind == "unsupported") t = tag("", 4, "x");
    t.Tag.ID = pick("a", "b", "c", "d", "e");
    t.Tag.Name = std::to_string(++serial);  // tells apart tags with the same id
    // 99 lies outside [-64, 64], so about one tag in ten is invalid for its rounding whatever its
    // kind.
    if (chance(10)) t.Tag.Fixed = 99;
    return t;
  };
  auto randomTags = [&](int most) {
    std::vector<model::Tag> tags(std::uniform_int_distribution<int>(0, most)(random));
    // The vector may be empty, as its size is drawn from 0 up to and including `most`.
    for (model::Tag& t : tags) t = randomTag();
    return tags;
  };
  // Every tag a device files, by key, as "id name".
  auto filed = [](const BuiltinDevice& d) {
    // A sorted map makes two tables comparable whatever order they iterate in.
    std::map<std::string, std::string> out;
    for (const auto& [key, t] : *d.Tags) {
      // Compares addresses, so a lookup must reach the very tag that iteration shows under this
      // key, not an equal one.
      EXPECT_EQ(d.GetTag(key), &t) << key;
      out[key] = t.Tag.ID + " " + t.Tag.Name;
    }
    // A key visited twice would collapse into one map entry and show up here as a smaller count.
    EXPECT_EQ(out.size(), d.Tags->size());
    return out;
  };

  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // With two models, ids and addresses can also collide across models, not just within one.
    std::vector<model::Model> models(std::uniform_int_distribution<int>(1, 2)(random));
    for (size_t i = 0; i < models.size(); ++i) {
      models[i].Id = "m" + std::to_string(i);
      models[i].Config.Tags = randomTags(6);
      models[i].Devices.resize(std::uniform_int_distribution<int>(1, 4)(random));
      for (model::Device& d : models[i].Devices) {
        // About 52 devices in 100 have no tags of their own: 40 by the first draw, and one in five
        // of the other 60 because randomTags(4) returned none.
        d = device("", pick("d1", "d2", "d3", "d4"), pick("10000000000a", "10000000000B", "1,0,0,0,0,12", "bad"),
                   chance(40) ? std::vector<model::Tag>{} : randomTags(4));
      }
    }

    Rejections merged, shared;
    auto oneByOne = NewBuiltinDevices();
    for (const model::Model& m : models) {
      // The reference side: each model is merged first, then its devices are added in order, with
      // `merged` collecting rejections across all models.
      for (const model::Device& d : model::mergeConfig(m).Devices) oneByOne->AddDevice(base::Context(), d, &merged);
    }
    auto atOnce = BuildDevices(base::Context(), models, &shared);

    EXPECT_EQ(described(shared), described(merged));
    ASSERT_EQ(atOnce->size(), oneByOne->size());
    for (const std::string id : {"d1", "d2", "d3", "d4"}) {
      SCOPED_TRACE(id);
      const BuiltinDevice* want = oneByOne->GetDevice(id);
      const BuiltinDevice* got = atOnce->GetDevice(id);
      // Both registries must agree on whether the id exists. ASSERT leaves the test on a mismatch,
      // so past the check below neither pointer is null.
      ASSERT_EQ(got == nullptr, want == nullptr);
      if (want == nullptr) continue;
      EXPECT_EQ(got->TableId, want->TableId);
      EXPECT_EQ(got->DeviceAddress, want->DeviceAddress);
      // Tags are compared by id and serial name, since the same id may belong to several different
      // tags.
      EXPECT_EQ(filed(*got), filed(*want));
      // Fixed keys also cover misses, which comparing filed tags cannot reach. "1/0/" would be a
      // system tag with an empty name; such tags are rejected, so both sides should find none.
      for (const std::string key : {"1/0/fire", "1/0/fault", "1/0/31/0A0B0C0D/fire", "state", "fire", "1/0/"}) {
        const model::Tag* w = want->GetTag(key);
        const model::Tag* g = got->GetTag(key);
        EXPECT_EQ(g ? g->Tag.Name : "none", w ? w->Tag.Name : "none") << key;
      }
    }
    for (const std::string address : {"10000000000A", "10000000000b", "10000000000c", "100000000012"}) {
      // The two registries hold separate records, so the holder of an address is compared by id
      // rather than by pointer.
      const BuiltinDevice* want = oneByOne->GetDeviceByAddress(address);
      const BuiltinDevice* got = atOnce->GetDeviceByAddress(address);
      EXPECT_EQ(got ? got->ID : "none", want ? want->ID : "none") << address;
    }
  }
}

TEST_F(RegistryTest, DevicesWithoutTagsOfTheirOwnShareTheModelsTable) {
  model::Model m{.Id = "m1"};
  m.Config.Tags = {tag("fire", 1, "fire"), tag("fault", 1, "fault")};
  m.Devices = {device("", "d1", "10000000000a", {}), device("", "d2", "10000000000b", {}),
               device("", "d3", "10000000000c", {tag("fire", 1, "alarm")})};
  auto devices = BuildDevices(base::Context(), {m});
  const BuiltinDevice* d1 = devices->GetDevice("d1");
  const BuiltinDevice* d2 = devices->GetDevice("d2");
  const BuiltinDevice* d3 = devices->GetDevice("d3");
  ASSERT_TRUE(d1 && d2 && d3);
  // Pointer equality: both devices use one table object, not two equal copies.
  EXPECT_EQ(d1->Tags, d2->Tags);
  // d3's own "fire" takes the id from the model's, which files it no more for d3; "fault" is the model's own.
  EXPECT_EQ(d3->GetSystemTag(1, 0, "fire"), nullptr);
  EXPECT_EQ(d3->GetSystemTag(1, 0, "alarm")->Tag.ID, "fire");
  // The same tag object is reached from both devices, so d3's own table refers to the model's tag
  // instead of copying it.
  EXPECT_EQ(d3->GetSystemTag(1, 0, "fault"), d1->GetSystemTag(1, 0, "fault"));
  // The two are d3's own "alarm" and the model's "fault"; the model's hidden "fire" is not
  // counted.
  EXPECT_EQ(d3->Tags->size(), 2u);
}

}  // namespace
}  // namespace service
