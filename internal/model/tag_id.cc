// Tag keys: where a configured tag is filed so that decoded values find it.
#include <fmt/format.h>

#include "internal/model/model.h"
#include "pkg/protocol/data_unit.h"

namespace model {

// The suffix is tested first, so a prefix alone never becomes a key: "1/2" with "" fails, while ""
// with "fire" gives "fire".
TextResult Tag::compactTagId(std::string_view prefix, std::string_view suffix) const {
  if (suffix.empty()) return {"", false};
  if (prefix.empty()) return {std::string(suffix), true};
  return {fmt::format("{}/{}", prefix, suffix), true};
}

TextResult Tag::TagId() const {
  // Keeps the low 8 bits only, so 257 (0x101) is handled as type 1.
  const auto u = static_cast<protocol::DataUnitType>(static_cast<uint8_t>(DataUnitType));
  std::string prefix;
  if (protocol::IsComponentDataUnitType(u)) {
    TextResult addr = GetComponentAddress();
    // On failure the first member holds the error text instead of an address, and it is passed on
    // unchanged.
    if (!addr.second) return addr;
    prefix = fmt::format("{}/{}/{}/{}", SystemType, SystemAddress, ComponentType, addr.first);
  } else if (protocol::IsSystemDataUnitType(u)) {
    prefix = fmt::format("{}/{}", SystemType, SystemAddress);
  }
  // Types that are neither component nor system ones arrive here with an empty prefix.
  switch (u) {
    case protocol::DataUnitBFFSystemState: return compactTagId(prefix, BuildingSystemState);
    case protocol::DataUnitBFFComponentState: return compactTagId(prefix, BuildingComponentRunningState);
    case protocol::DataUnitBFFComponentAnalog: return compactTagId(prefix, BuildingComponentAnalog);
    case protocol::DataUnitBFFSoftwareVersion: return compactTagId(prefix, "softwareVersion");
    case protocol::DataUnitBFFSystemConfig: return compactTagId(prefix, "systemConfig");
    case protocol::DataUnitBFFComponentConfig: return compactTagId(prefix, "componentConfig");
    case protocol::DataUnitBFFSystemTime: return compactTagId(prefix, "systemTime");
    // Bypasses compactTagId, so an empty state still succeeds, with an empty key.
    case protocol::DataUnitUITDRunningState: return {UITDRunningState, true};
    case protocol::DataUnitUITDSoftwareVersion: return {"uitdSoftwareVersion", true};
    case protocol::DataUnitUITDConfig: return {"uitdConfig", true};
    case protocol::DataUnitUITDSystemTime: return {"uitdSystemTime", true};
    // The text is an error message, not a key; callers must look at the bool first.
    default: return {fmt::format("不支持的数据单元类型: {}", protocol::String(u)), false};
  }
}

}  // namespace model
