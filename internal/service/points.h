// The mapping of a connection's decoded entries onto the platform: values onto the configured tags of
// the device that sent them (one point per entry, through WritePoints), operation records onto events
// (through WriteEvent). Every outcome is logged; nothing is returned and nothing is retried.
#pragma once

#include <memory>

#include "internal/service/types.h"
#include "pkg/base/context.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"
#include "runtime/logger/logger.h"

namespace driver {
class App;
}  // namespace driver

namespace service {

struct EntryKind;

// The event ids of the two kinds of operation record.
inline constexpr char kBFFOperationRecordEventID[] = "BuildingFireFlightDeviceOperationRecord";
inline constexpr char kUITDOperationRecordEventID[] = "UserInfoTransferDeviceOperationRecord";

// What one connection's mapping needs. Immutable once made; shared by the connection's mapping jobs,
// which run on any thread at once. `app` must outlive every job.
struct PointMapper {
  base::Context loggerCtx;  // the connection's log context
  driver::App* app = nullptr;
  std::shared_ptr<const BuiltinDevices> devices;
  logger::Logger log = logger::Default();                    // lines without the log context
  logger::Logger ctxLog = logger::WithContext(loggerCtx);     // lines with it

  // Dispatches by the frame's data unit type: facility system, component and transmission-device data
  // onto points, operation records onto events; an unknown type is a warning "未知的数据单元类型标识符: %d".
  // Each entry is handled on its own: whatever happens to one, the next is still handled.
  void sendPoints(const protocol::PDU& pdu, const protocol::EntryList& entries) const;

  // Maps data entries of one kind (see points.cc) onto points of the device that sent them.
  void sendEntries(const EntryKind& kind, const protocol::PDU& pdu, const protocol::EntryList& entries) const;
  void sendEvents(const protocol::PDU& pdu, const protocol::EntryList& entries) const;
};

}  // namespace service
