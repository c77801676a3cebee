/*
 * Fills a decoder table with one new decoder object for each standard type, so that Decode can
 * pick one by the unit's type. A type with no entry here, such as 7, is refused as unsupported
 * until a decoder is registered for it.
 */
#include "pkg/protocol/decoders.h"

#include <memory>

#include "pkg/protocol/decoders_bff.h"
#include "pkg/protocol/decoders_uitd.h"

namespace protocol {

// Registering replaces, so calling this on a table with custom decoders overwrites those for the
// standard types and leaves the rest.
void RegisterStandardDecoders(DataUnitDecoders& d) {
  d.Register(DataUnitBFFSystemState, std::make_shared<bffSystemStateDecoder>());
  d.Register(DataUnitBFFComponentState, std::make_shared<bffComponentStateDecoder>());
  d.Register(DataUnitBFFComponentAnalog, std::make_shared<bffComponentAnalogDecoder>());
  d.Register(DataUnitBFFOperationRecord, std::make_shared<bffOperationRecordEventDecoder>());
  d.Register(DataUnitBFFSoftwareVersion, std::make_shared<bffSoftwareVersionDecoder>());
  d.Register(DataUnitBFFSystemConfig, std::make_shared<bffSystemConfigDecoder>());
  d.Register(DataUnitBFFSystemTime, std::make_shared<bffSystemTimeDecoder>());
  d.Register(DataUnitUITDRunningState, std::make_shared<uitdRunningStateDecoder>());
  d.Register(DataUnitUITDOperationRecord, std::make_shared<uitdOperationRecordEventDecoder>());
  d.Register(DataUnitUITDSoftwareVersion, std::make_shared<uitdSoftwareVersionDecoder>());
  d.Register(DataUnitUITDConfig, std::make_shared<uitdConfigDecoder>());
  d.Register(DataUnitUITDSystemTime, std::make_shared<uitdSystemTimeDecoder>());
}

}  // namespace protocol
