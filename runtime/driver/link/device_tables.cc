/*
 * Builds both device lookup maps in one pass over the instance's tables, and hands the result out
 * as const so it cannot change once shared.
 */
#include "runtime/driver/link/device_tables.h"

#include <algorithm>

namespace driver {

std::shared_ptr<const DeviceTables> DeviceTables::From(const entity::Instance& instance) {
  auto out = std::make_shared<DeviceTables>();
  for (const entity::InstanceTable& t : instance.Tables) {
    for (const entity::Device& d : t.Devices) {
      std::vector<std::string>& set = out->tables[d.Id];
      if (std::find(set.begin(), set.end(), t.Id) == set.end()) set.push_back(t.Id);
      // Overwritten each time: a device under tables a and then b ends with b here and {a, b} in
      // the set.
      out->table[d.Id] = t.Id;
    }
  }
  return out;
}

}  // namespace driver
