// The driver-instance configuration a start request carries, taken as the driver takes it: the JSON
// document into the model, the centre address, each table's effective configuration and the device
// registry. Each registered tag then processes a few raw values as the point mapping does, without a
// previous value and with large ones (one of 41 digits), so a tag configuration that stalls the mapping
// shows here.
//
// Input: the JSON document.
//
// Checked: the effective configuration keeps every device with the table's project and id; a registered
// device is found by its id and its address and holds only tags filed under their own keys; every
// rejection has a message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/model/model.h"
#include "internal/service/types.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "runtime/driver/convert/range.h"
#include "runtime/driver/convert/value.h"
#include "runtime/utils/numberx/decimal.h"
#include "test/fuzz/check.h"
#include "test/fuzz/quiet_log.h"

namespace {

// Raw values and previous values the mapping of one tag is tried with.
void MapTag(const entity::Tag& tag) {
  static const numberx::Decimal raws[] = {numberx::Decimal::FromInt64(5), *numberx::Decimal::Parse("-1.5")};
  static const std::optional<numberx::Decimal> pres[] = {
      std::nullopt, *numberx::Decimal::FromDouble(1e40),
      *numberx::Decimal::Parse("12345678901234567890123456789012345678901")};
  for (const auto& raw : raws) {
    const numberx::Decimal value = convert::Value(tag, raw);
    for (const auto& pre : pres) (void)convert::Range(tag.Range, pre, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietDefaultLogger();
  model::DriverInstance instance;
  if (!base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), instance).ok()) return 0;
  (void)instance.Config.Settings.GetAddress();

  const base::Context ctx;
  service::Rejections rejections;
  auto devices = service::NewBuiltinDevices();
  for (const model::Model& m : instance.Models) {
    model::Model merged = model::mergeConfig(m);
    FUZZ_CHECK(merged.Devices.size() == m.Devices.size(), "%zu devices became %zu", m.Devices.size(),
               merged.Devices.size());
    for (const model::Device& d : merged.Devices) {
      FUZZ_CHECK(d.ProjectId == m.ProjectId && d.ModelId == m.Id, "a device left outside its table");
      devices->AddDevice(ctx, d, &rejections);
    }
  }
  for (const service::Rejection& r : rejections) FUZZ_CHECK(!r.Message.empty(), "a rejection without a message");

  for (const model::Model& m : instance.Models) {
    for (const model::Device& d : m.Devices) {
      const service::BuiltinDevice* b = devices->GetDevice(d.Id);
      if (b == nullptr) continue;
      FUZZ_CHECK(b->ID == d.Id, "device '%s' found as '%s'", d.Id.c_str(), b->ID.c_str());
      FUZZ_CHECK(devices->GetDeviceByAddress(b->DeviceAddress) != nullptr, "device '%s' not found by its address",
                 d.Id.c_str());
      for (const auto& [key, tag] : *b->Tags) {
        FUZZ_CHECK(b->GetTag(key) == &tag, "tag '%s' not found under its key", key.c_str());
        MapTag(tag.Tag);
      }
    }
  }
  return 0;
}
