// Instance: the runtime's own reading of a start configuration (ids, debug switch, group, tables and
// their devices); every other key of the document is ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace entity {

// A device entry of a table (not the configured device of the driver's model).
struct Device {
  std::string Id;
};

struct InstanceTable {
  std::string Id;
  std::vector<Device> Devices;
};

struct Instance {
  std::string ID;
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<InstanceTable> Tables;
};

constexpr auto JsonFields(const Device*) { return base::json::Record("Device", base::json::Field("id", &Device::Id)); }

constexpr auto JsonFields(const InstanceTable*) {
  using base::json::Field;
  return base::json::Record("InstanceTable", Field("id", &InstanceTable::Id), Field("devices", &InstanceTable::Devices));
}

constexpr auto JsonFields(const Instance*) {
  using base::json::Field;
  return base::json::Record("Instance", Field("id", &Instance::ID), Field("debug", &Instance::Debug),
                            Field("groupId", &Instance::GroupId), Field("tables", &Instance::Tables));
}

}  // namespace entity
