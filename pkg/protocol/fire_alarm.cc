/*
 * Chooses by data unit type which record and which of its flags mean a fire alarm, then scans the
 * decoded entries for one that has it set.
 */
#include "pkg/protocol/fire_alarm.h"

#include "pkg/protocol/decoders_bff.h"
#include "pkg/protocol/decoders_uitd.h"

namespace protocol {
namespace {

// Whether any entry is a `Record` whose `flag` is set.
template <typename Record>
bool AnySet(std::span<const EntryPtr> entries, bool Record::*flag) {
  for (const EntryPtr& e : entries) {
    const auto* r = dynamic_cast<const Record*>(e.get());
    // The cast gives null for an entry of another type, which is skipped rather than treated as an
    // error.
    if (r != nullptr && r->*flag) return true;
  }
  return false;
}

}  // namespace

bool IsFireAlarm(const PDU& pdu, std::span<const EntryPtr> entries) {
  switch (pdu.Data.Identifier) {
    case DataUnitBFFSystemState:
      // Record is deduced from the member pointer, so the type searched for follows from the flag
      // named.
      return AnySet(entries, &BuildingSystemStateEntry::Fire);
    case DataUnitBFFComponentState:
      return AnySet(entries, &BuildingComponentStateEntry::Fire);
    case DataUnitUITDRunningState:
      return AnySet(entries, &UITDRunningStateEntry::Fire);
    case DataUnitUITDOperationRecord:
      return AnySet(entries, &UITDOperationRecordEventEntry::ManualAlarm);
    default:
      return false;
  }
}

}  // namespace protocol
