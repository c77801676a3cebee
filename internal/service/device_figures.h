// DeviceFigures: what one device connection has seen and done, for the operator's device list
// (GET /devices of the diagnostics server): the address heard last, when, how many frames came in, were
// answered or were bad, the commands sent, the last data frame's type and clock skew, and the last
// inspection (查岗) sent and answered.
//
// Cost on the frame path: every figure is a relaxed atomic of its own, written by the connection's strand
// alone, so a count is a plain load and store (no locked instruction), a time a plain store; nothing is
// allocated and no lock is taken. A snapshot reads them from any thread without stopping the strand; the
// figures are read one by one, so a snapshot may see a frame's count and not yet its time. Only
// commandSent, called by whichever thread routes a command, is a locked add (commands are rare).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"

namespace service {

class BuiltinDevices;

// One row of the device list: a connection's figures read at one moment, with the configured device of
// the address it heard last.
struct DeviceRow {
  uint64_t order = 0;     // the connection's place in the accept order of the process
  std::string address;    // twelve lower-case hex digits of the address heard last; "" before any valid frame
  std::string remote;     // "ip:port"
  base::Time connectedAt{};
  std::optional<base::Time> lastHeard;  // the last frame that passed the checks
  uint64_t framesIn = 0;
  uint64_t answered = 0;
  uint64_t badFrames = 0;
  uint64_t commandsSent = 0;
  std::optional<int> lastType;  // data unit type of the last data frame
  std::string table;            // the configured model and device of `address`; "" when not configured
  std::string device;
  std::optional<base::Time> inspectionSent;      // the last inspection command queued for the device
  std::optional<base::Time> inspectionAnswered;  // the last inspection answer received
  std::optional<int64_t> clockSkewSeconds;       // the last data frame's own time minus its arrival
};

// The device list of a server at one moment.
struct DeviceList {
  std::vector<DeviceRow> rows;        // one per open connection, in accept order
  size_t configured = 0;              // devices in the registry of the latest start
  size_t configuredNotConnected = 0;  // of them, those whose address no open connection heard last
};

class DeviceFigures {
 public:
  // The figures of a connection accepted at `connectedAt`; it takes the next place in the accept order.
  explicit DeviceFigures(base::Time connectedAt);
  DeviceFigures(const DeviceFigures&) = delete;
  DeviceFigures& operator=(const DeviceFigures&) = delete;

  // On the connection's strand only.
  // A frame was cut from the stream (good or bad).
  void frameIn() { bump(framesIn_); }
  // A frame failed to parse, failed its checksum, or carried a data unit that could not be decoded.
  void badFrame() { bump(badFrames_); }
  // An answer (confirmation or denial) was queued for the device.
  void answered() { bump(answered_); }
  // A frame that passed the checks arrived at `at`.
  void heard(base::Time at) { lastHeardUs_.store(Micros(at), std::memory_order_relaxed); }
  // The frame heard came from another source address than the one before (twelve hex digits, either case).
  void addressChanged(std::string_view address);
  // A data frame that passed the checks, stamped `frameTime` by the device, arrived at `at`; `type` is its
  // data unit type, none for a frame without a data unit (a heartbeat).
  void dataFrame(std::optional<protocol::DataUnitType> type, base::Time frameTime, base::Time at);
  // An inspection answer (an operation record with its inspection-answer flag) arrived at `at`.
  void inspectionAnswered(base::Time at) { inspectionAnsweredUs_.store(Micros(at), std::memory_order_relaxed); }

  // The arrival of the last frame that passed the checks; none before one. Any thread.
  std::optional<base::Time> lastHeard() const {
    const int64_t us = lastHeardUs_.load(std::memory_order_relaxed);
    if (us == kNever) return std::nullopt;
    return base::Time(base::Time::duration(us));
  }

  // Any thread: a command frame was queued for the device at `at`; `inspection` for the inspection command.
  void commandSent(bool inspection, base::Time at);

  // The figures now, with `remote`, and the table and device of the address in `devices` (may be null).
  // Any thread.
  DeviceRow read(std::string remote, const BuiltinDevices* devices) const;

 private:
  static int64_t Micros(base::Time t) { return t.time_since_epoch().count(); }
  static void bump(std::atomic<uint64_t>& n) {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // one writer
  }

  static constexpr int64_t kNever = INT64_MIN;
  static constexpr uint64_t kAddressHeard = uint64_t{1} << 48;  // set once an address is stored

  const uint64_t order_;
  const base::Time connectedAt_;
  std::atomic<uint64_t> address_{0};  // 48 address bits in frame order | kAddressHeard
  std::atomic<int64_t> lastHeardUs_{kNever};
  std::atomic<uint64_t> framesIn_{0}, answered_{0}, badFrames_{0}, commandsSent_{0};
  std::atomic<int32_t> lastType_{-1};
  std::atomic<int64_t> clockSkewSeconds_{kNever};
  std::atomic<int64_t> inspectionSentUs_{kNever}, inspectionAnsweredUs_{kNever};
};

// The device list as a JSON array, one object per row in the order given, keys: address, remote,
// connectedAt, lastHeard (RFC 3339 local time with offset and milliseconds; lastHeard null before any valid
// frame), framesIn, answered, badFrames, commandsSent, lastType (null before a data frame with a data unit),
// table, device, lastInspection ({"sent","answered"}, each a time or null; null when neither happened),
// clockSkewSeconds (null before a data frame).
std::string DeviceListJSON(std::span<const DeviceRow> rows);

// Whether the entries decoded from `pdu` hold an inspection answer: a transmission device operation record
// (type 24) with its inspection-answer flag set.
bool HasInspectionAnswer(const protocol::PDU& pdu, std::span<const protocol::EntryPtr> entries);

}  // namespace service
