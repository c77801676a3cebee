// The mapping of a connection's decoded entries onto the platform: values onto the configured tags of
// the device that sent them (one point per entry, through WritePointsAsync), operation records onto events
// (through WriteEventAsync). Every outcome is logged; nothing is retried. The writes of one frame are
// counted by its FrameWrites, which learns when the last has ended and whether every one was delivered.
#pragma once

#include <atomic>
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

// The asynchronous writes of one frame's mapping. The mapping holds one count of its own while it starts
// writes (released with Ended(true) once it has started them all), so Finish runs once, after the last
// write of the frame has ended, whichever thread ends it. A write the mapping refused (unknown device,
// missing tag, nothing to publish) counts as delivered: the device could send the frame again for ever and
// it would never be taken. Only a write the broker or the manager did not take makes the frame
// undelivered.
class FrameWrites {
 public:
  virtual ~FrameWrites() = default;
  void Started() { pending_.fetch_add(1, std::memory_order_relaxed); }
  void Ended(bool delivered) {
    if (!delivered) failed_.store(true, std::memory_order_relaxed);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish(!failed_.load(std::memory_order_relaxed));
  }

 protected:
  // Called once, when every write has ended; may delete this object.
  virtual void Finish(bool delivered) noexcept = 0;

 private:
  std::atomic<int64_t> pending_{1};
  std::atomic<bool> failed_{false};
};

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
  // Each entry is handled on its own: whatever happens to one, the next is still handled. Every write
  // started is counted on `writes` (Started before it starts, Ended when its outcome is known; a failed
  // write is logged then, on whatever thread reports it). The caller releases its own count afterwards.
  // The writes are made with `ctx` (driver::WithUrgentWrite for a fire alarm's).
  void sendPoints(const base::Context& ctx, const protocol::PDU& pdu, const protocol::EntryList& entries,
                  FrameWrites& writes) const;

  // Maps data entries of one kind (see points.cc) onto points of the device that sent them.
  void sendEntries(const base::Context& ctx, const EntryKind& kind, const protocol::PDU& pdu,
                   const protocol::EntryList& entries, FrameWrites& writes) const;
  void sendEvents(const base::Context& ctx, const protocol::PDU& pdu, const protocol::EntryList& entries,
                  FrameWrites& writes) const;
};

}  // namespace service
