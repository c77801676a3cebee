// The device registry: the configured devices of the running driver instance, by id and by address,
// each with its tags filed under their tag keys. Built once per start request, then only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/model/model.h"
#include "pkg/base/context.h"
#include "pkg/protocol/data_unit.h"
#include "runtime/logger/level.h"

namespace service {

namespace detail {
// Hashing that lets the maps be searched with a string_view (no key copies on lookups).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
}  // namespace detail

// What the registry said while it was built, beside logging it: the level and the exact message of
// each log line, and which device (and tag) it concerns. Tools show these; the driver only logs.
struct Rejection {
  logger::Severity Level = logger::Severity::kError;
  std::string ModelId;
  std::string DeviceId;
  std::optional<std::string> TagId;  // the rejected tag's id; none when the whole device is refused
  std::string Message;
};
using Rejections = std::vector<Rejection>;

// One registered device. Copies share the tag map.
struct BuiltinDevice {
  std::string TableId;                       // the model the device belongs to
  std::string ID;
  std::string DeviceAddress;                 // twelve upper-case hex digits
  std::array<uint8_t, 6> DeviceAddressBytes{};  // the target address of command frames
  protocol::SystemType SystemType{};         // from the device settings, low 8 bits; not used
  int64_t SystemAddress = 0;                 // from the device settings; not used
  std::shared_ptr<const detail::TextMap<model::Tag>> Tags;

  // The tag filed under `key`, or nullptr. The pointer lives as long as any copy of this device.
  const model::Tag* GetTag(std::string_view key) const;
  // The tag of facility system data: key "systemType/systemAddress/fieldName".
  const model::Tag* GetSystemTag(int64_t systemType, int64_t systemAddress, std::string_view fieldName) const;
  // The tag of component data: key "systemType/systemAddress/componentType/COMPONENTADDRESS/fieldName",
  // the component address compared in upper case.
  const model::Tag* GetComponentTag(int64_t systemType, int64_t systemAddress, int64_t componentType,
                                    std::string_view componentAddress, std::string_view fieldName) const;
};

// The decimal places a tag may round to, either way: far beyond any measurement, and near enough that
// no rounding can push a value's exponent out of reach of the arithmetic that follows.
inline constexpr int32_t kMaxFixed = 64;

// Builds the registered form of an effective device (see model::mergeConfig). Logs through the default
// logger with `ctx`, and appends the same messages to `rejections` when given:
//   warning "解析设备 '%s' 的设备地址失败, %s"            the address is invalid (nothing returned)
//   error   "解析设备 '%s' 的数据点 '%s' 失败, %s"        one tag has no key, or its `fixed` lies outside
//                                                       ±kMaxFixed (the tag is skipped)
//   error   "解析设备 '%s' 的数据点, 所有数据点都解析失败"  no tag has a key (nothing returned)
// A later tag with the same key replaces the earlier one.
std::optional<BuiltinDevice> NewBuiltinDevice(const base::Context& ctx, const model::Device& device,
                                              Rejections* rejections = nullptr);

class BuiltinDevices {
 public:
  BuiltinDevices();

  // Registers an effective device. A device that NewBuiltinDevice refuses, or whose address another
  // device already holds, is not registered; the latter is logged as the error
  // "添加设备: 设备表=%s,设备=%s,设备地址=%s. 地址已被设备表 '%s' 的设备 '%s' 使用, 忽略该设备".
  // A device whose id is registered already replaces the earlier record (its address stays mapped).
  // Not thread-safe: only while the registry is built.
  void AddDevice(const base::Context& ctx, const model::Device& device, Rejections* rejections = nullptr);

  // The device with this id, or nullptr. Pointers live as long as the registry.
  const BuiltinDevice* GetDevice(std::string_view id) const;
  // The device with this address (twelve hex digits, either case), or nullptr.
  const BuiltinDevice* GetDeviceByAddress(std::string_view address) const;
  size_t size() const { return devices_.size(); }

 private:
  detail::TextMap<BuiltinDevice> devices_;
  detail::TextMap<std::string> address2DeviceId_;
};

// An empty registry, to be filled with AddDevice and then shared read-only.
std::shared_ptr<BuiltinDevices> NewBuiltinDevices();

// The registry of a driver instance's models: each model's effective devices (model::mergeConfig)
// added in model order. Rejections are logged with `ctx` and appended to `rejections` when given.
std::shared_ptr<const BuiltinDevices> BuildDevices(const base::Context& ctx, const std::vector<model::Model>& models,
                                                   Rejections* rejections = nullptr);

}  // namespace service
