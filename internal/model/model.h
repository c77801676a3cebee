// The driver-instance configuration the platform sends at start, and the canonical forms derived from
// its user-entered texts: the monitoring centre address, device and component addresses, tag keys.
// Plain data and pure functions: nothing here logs, locks or reads the clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "runtime/driver/entity/tag.h"

namespace model {

// A text result that is either the canonical form (ok) or a message saying what is wrong (not ok).
using TextResult = std::pair<std::string, bool>;

// Instance- and model-level settings. Only the instance's settings are used.
struct Settings {
  std::string Address;  // the monitoring centre address as entered
  int64_t MajorVersion = 0;
  int64_t SubVersion = 0;

  // The centre address: twelve hex digits (either case) or six decimal numbers 0..255 separated by
  // commas, white space around the whole text and around each number ignored. Errors:
  //   "监控中心地址为空"
  //   "无效的监控中心地址 '%s', 必须为 6 个 hex 字节"                         (hex form, not 12 characters)
  //   "无效的监控中心地址 '%s', 必须为 hex 格式, 长度 12"                     (hex form, not hexadecimal)
  //   "无效的监控中心地址 '%s', 必须为 6 个数字(0-255)组成并且以逗号分隔"     (list form)
  // with the trimmed text.
  base::Result<std::array<uint8_t, 6>> GetAddress() const;
};

struct DeviceSettings {
  std::string DeviceAddress;  // as entered
  int64_t SystemType = 0;     // kept with the registered device, not used
  int64_t SystemAddress = 0;  // kept with the registered device, not used

  // The device address as twelve upper-case hex digits. Accepts twelve hex digits or six decimal
  // numbers 0..255 separated by commas (no white space inside the list); white space around the
  // whole text is ignored. Messages name `deviceId` and the trimmed text:
  //   "设备 '%s' 的地址 '%s' 格式不正确, 必须为 hex 格式, 长度 12"                      (also when empty)
  //   "设备 '%s' 的地址 '%s' 格式不正确, 必须为 6 个数字(0-255)组成并且以逗号分隔"
  TextResult GetDeviceAddress(std::string_view deviceId) const;
};

// An operation of a command definition; its contents are not used.
struct Op {};

// A platform command definition. Params holds the parameter value under the command's own name.
struct Command {
  std::string Name;
  std::string ShowName;
  std::vector<Op> Ops;
  std::map<std::string, base::json::Value> Params;
};

// A configured data point: the runtime's tag (its keys at the top level of the JSON object) and the
// protocol coordinates whose decoded value feeds it.
struct Tag {
  entity::Tag Tag;
  int64_t DataUnitType = 0;  // only the low 8 bits count
  int64_t SystemType = 0;
  int64_t SystemAddress = 0;
  int64_t ComponentType = 0;
  std::string ComponentAddress;
  std::string BuildingSystemState;
  std::string BuildingComponentRunningState;
  std::string BuildingComponentAnalog;
  std::string UITDRunningState;

  // The component address as eight upper-case hex digits, from eight hex digits or four decimal numbers
  // 0..255 separated by commas (no white space inside the list); white space around the text is ignored.
  // Messages: "部件地址为空", "无效的部件地址 '%s', 必须为 hex 格式, 长度 8",
  // "无效的部件地址 '%s', 必须为 4 个数字(0-255)组成并且以逗号分隔".
  TextResult GetComponentAddress() const;

  // The key under which decoded values find this tag: "ST/SA/name" for facility system data,
  // "ST/SA/CT/CA/name" for component data, the bare name for transmission-device data. Not ok with
  // "不支持的数据单元类型: %s" (the type's display name) for types that feed no tag, with the component
  // address message, or with an empty message when the value name of type 1, 2 or 3 is empty.
  TextResult TagId() const;

  // `suffix` under `prefix`: (empty, false) for an empty suffix, the bare suffix for an empty prefix,
  // else "prefix/suffix".
  TextResult compactTagId(std::string_view prefix, std::string_view suffix) const;
};

struct Config {
  std::vector<model::Tag> Tags;
  std::vector<model::Command> Commands;
  model::Settings Settings;
};

struct DeviceConfig {
  std::vector<model::Tag> Tags;
  std::vector<model::Command> Commands;
  model::DeviceSettings Settings;
};

struct Device {
  std::string Id;
  std::string ProjectId;
  std::string ModelId;
  DeviceConfig Config;
};

// A model (the platform's table) with its devices.
struct Model {
  std::string Id;
  std::string ProjectId;
  model::Config Config;
  std::vector<Device> Devices;
};

// The whole driver-instance configuration document.
struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string DriverType;
  model::Config Config;
  std::vector<Model> Models;
};

// `m` with every device replaced by its effective configuration: a device with tags of its own keeps
// them in order (repeated ids included) followed by the model's tags whose ids are not yet collected;
// a device without tags takes the model's tags unchanged. Devices keep their id, commands and settings
// and take the model's project and id. The model's own fields are unchanged.
Model mergeConfig(Model m);

constexpr auto JsonFields(const Settings*) {
  using base::json::Field;
  return base::json::Record("Settings", Field("address", &Settings::Address),
                            Field("majorVersion", &Settings::MajorVersion),
                            Field("subVersion", &Settings::SubVersion));
}

constexpr auto JsonFields(const DeviceSettings*) {
  using base::json::Field;
  return base::json::Record("DeviceSettings", Field("deviceAddress", &DeviceSettings::DeviceAddress),
                            Field("systemType", &DeviceSettings::SystemType),
                            Field("systemAddress", &DeviceSettings::SystemAddress));
}

constexpr auto JsonFields(const Op*) { return base::json::Record("Op"); }

constexpr auto JsonFields(const Command*) {
  using base::json::Field;
  return base::json::Record("Command", Field("name", &Command::Name), Field("showName", &Command::ShowName),
                            Field("ops", &Command::Ops), Field("params", &Command::Params));
}

constexpr auto JsonFields(const Tag*) {
  using base::json::Field;
  return base::json::Record("Tag", base::json::Embed(&Tag::Tag), Field("dataUnitType", &Tag::DataUnitType),
                            Field("systemType", &Tag::SystemType), Field("systemAddress", &Tag::SystemAddress),
                            Field("componentType", &Tag::ComponentType),
                            Field("componentAddress", &Tag::ComponentAddress),
                            Field("buildingSystemState", &Tag::BuildingSystemState),
                            Field("buildingComponentRunningState", &Tag::BuildingComponentRunningState),
                            Field("buildingComponentAnalog", &Tag::BuildingComponentAnalog),
                            Field("uitdRunningState", &Tag::UITDRunningState));
}

constexpr auto JsonFields(const Config*) {
  using base::json::Field;
  return base::json::Record("Config", Field("tags", &Config::Tags), Field("commands", &Config::Commands),
                            Field("settings", &Config::Settings));
}

constexpr auto JsonFields(const DeviceConfig*) {
  using base::json::Field;
  return base::json::Record("DeviceConfig", Field("tags", &DeviceConfig::Tags),
                            Field("commands", &DeviceConfig::Commands), Field("settings", &DeviceConfig::Settings));
}

constexpr auto JsonFields(const Device*) {
  using base::json::Field;
  return base::json::Record("Device", Field("id", &Device::Id), Field("project", &Device::ProjectId),
                            Field("modelId", &Device::ModelId), Field("device", &Device::Config));
}

constexpr auto JsonFields(const Model*) {
  using base::json::Field;
  return base::json::Record("Model", Field("id", &Model::Id), Field("project", &Model::ProjectId),
                            Field("device", &Model::Config), Field("devices", &Model::Devices));
}

constexpr auto JsonFields(const DriverInstance*) {
  using base::json::Field;
  return base::json::Record("DriverInstance", Field("id", &DriverInstance::ID), Field("name", &DriverInstance::Name),
                            Field("driverType", &DriverInstance::DriverType),
                            Field("device", &DriverInstance::Config), Field("tables", &DriverInstance::Models));
}

}  // namespace model
