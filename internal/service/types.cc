#include "internal/service/types.h"

#include <fmt/format.h>

#include "internal/model/text.h"
#include "pkg/base/ascii.h"
#include "pkg/base/hex.h"
#include "runtime/logger/logger.h"

namespace service {
namespace {

// Logs one rejection through the default logger and hands it to the collector.
void reject(const base::Context& ctx, Rejections* rejections, Rejection r) {
  logger::Logger log = logger::Default();
  if (r.Level == logger::Severity::kWarn) {
    log.WarnContext(ctx, "{}", r.Message);
  } else {
    log.ErrorContext(ctx, "{}", r.Message);
  }
  if (rejections != nullptr) rejections->push_back(std::move(r));
}

}  // namespace

const model::Tag* BuiltinDevice::GetTag(std::string_view key) const {
  if (!Tags) return nullptr;
  auto it = Tags->find(key);
  return it == Tags->end() ? nullptr : &it->second;
}

const model::Tag* BuiltinDevice::GetSystemTag(int64_t systemType, int64_t systemAddress,
                                              std::string_view fieldName) const {
  fmt::memory_buffer key;
  fmt::format_to(std::back_inserter(key), "{}/{}/{}", systemType, systemAddress, fieldName);
  return GetTag(std::string_view(key.data(), key.size()));
}

const model::Tag* BuiltinDevice::GetComponentTag(int64_t systemType, int64_t systemAddress, int64_t componentType,
                                                 std::string_view componentAddress,
                                                 std::string_view fieldName) const {
  fmt::memory_buffer key;
  fmt::format_to(std::back_inserter(key), "{}/{}/{}/", systemType, systemAddress, componentType);
  for (char c : componentAddress) key.push_back(base::UpperASCII(c));
  key.push_back('/');
  key.append(fieldName);
  return GetTag(std::string_view(key.data(), key.size()));
}

std::optional<BuiltinDevice> NewBuiltinDevice(const base::Context& ctx, const model::Device& device,
                                              Rejections* rejections) {
  const model::DeviceSettings& settings = device.Config.Settings;
  auto [address, ok] = settings.GetDeviceAddress(device.Id);
  if (!ok) {
    reject(ctx, rejections,
           {logger::Severity::kWarn, device.ModelId, device.Id, std::nullopt,
            fmt::format("解析设备 '{}' 的设备地址失败, {}", device.Id, address)});
    return std::nullopt;
  }
  BuiltinDevice d;
  d.TableId = device.ModelId;
  d.ID = device.Id;
  d.DeviceAddress = std::move(address);
  // A canonical address is twelve hex digits: decoding cannot fail.
  (void)base::HexDecodeInto(d.DeviceAddress, d.DeviceAddressBytes);
  d.SystemType = static_cast<protocol::SystemType>(static_cast<uint8_t>(settings.SystemType));
  d.SystemAddress = settings.SystemAddress;

  auto tags = std::make_shared<detail::TextMap<model::Tag>>();
  tags->reserve(device.Config.Tags.size());
  for (const model::Tag& tag : device.Config.Tags) {
    auto [key, filed] = tag.TagId();
    if (!filed) {
      reject(ctx, rejections,
             {logger::Severity::kError, device.ModelId, device.Id, tag.Tag.ID,
              fmt::format("解析设备 '{}' 的数据点 '{}' 失败, {}", device.Id, tag.Tag.ID, key)});
      continue;
    }
    if (const std::optional<int32_t>& fixed = tag.Tag.Fixed; fixed && (*fixed < -kMaxFixed || *fixed > kMaxFixed)) {
      reject(ctx, rejections,
             {logger::Severity::kError, device.ModelId, device.Id, tag.Tag.ID,
              fmt::format("解析设备 '{}' 的数据点 '{}' 失败, 小数位数 fixed={} 超出范围 [-{}, {}]", device.Id, tag.Tag.ID,
                          *fixed, kMaxFixed, kMaxFixed)});
      continue;
    }
    tags->insert_or_assign(std::move(key), tag);
  }
  if (tags->empty()) {
    reject(ctx, rejections,
           {logger::Severity::kError, device.ModelId, device.Id, std::nullopt,
            fmt::format("解析设备 '{}' 的数据点, 所有数据点都解析失败", device.Id)});
    return std::nullopt;
  }
  d.Tags = std::move(tags);
  return d;
}

BuiltinDevices::BuiltinDevices() {
  devices_.reserve(32);
  address2DeviceId_.reserve(32);
}

void BuiltinDevices::AddDevice(const base::Context& ctx, const model::Device& device, Rejections* rejections) {
  std::optional<BuiltinDevice> d = NewBuiltinDevice(ctx, device, rejections);
  if (!d) return;
  std::string key = base::ToUpperASCII(d->DeviceAddress);
  if (auto held = address2DeviceId_.find(key); held != address2DeviceId_.end()) {
    const BuiltinDevice& holder = devices_.at(held->second);
    reject(ctx, rejections,
           {logger::Severity::kError, device.ModelId, device.Id, std::nullopt,
            fmt::format("添加设备: 设备表={},设备={},设备地址={}. 地址已被设备表 '{}' 的设备 '{}' 使用, 忽略该设备",
                        device.ModelId, device.Id, key, holder.TableId, holder.ID)});
    return;
  }
  std::string id = d->ID;
  devices_.insert_or_assign(id, *std::move(d));
  address2DeviceId_.emplace(std::move(key), std::move(id));
}

const BuiltinDevice* BuiltinDevices::GetDevice(std::string_view id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

const BuiltinDevice* BuiltinDevices::GetDeviceByAddress(std::string_view address) const {
  auto it = address2DeviceId_.find(base::ToUpperASCII(address));
  return it == address2DeviceId_.end() ? nullptr : GetDevice(it->second);
}

std::shared_ptr<BuiltinDevices> NewBuiltinDevices() { return std::make_shared<BuiltinDevices>(); }

std::shared_ptr<const BuiltinDevices> BuildDevices(const base::Context& ctx, const std::vector<model::Model>& models,
                                                   Rejections* rejections) {
  std::shared_ptr<BuiltinDevices> devices = NewBuiltinDevices();
  for (const model::Model& m : models) {
    for (const model::Device& d : model::mergeConfig(m).Devices) devices->AddDevice(ctx, d, rejections);
  }
  return devices;
}

}  // namespace service
