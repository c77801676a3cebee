/*
 * Keeps the figures of one connection as separate relaxed atomics and turns them into plain rows,
 * then into JSON. The constructor takes a place in the accept order, the recording methods
 * overwrite or count, and read copies the values into a DeviceRow, where sentinels for "not yet"
 * become empty optionals. DeviceListJSON works on such rows alone, so no atomic is touched while
 * text is built. HasInspectionAnswer keeps no state: it only classifies a decoded frame.
 */
#include "internal/service/device_figures.h"

#include <array>
#include <chrono>

#include "internal/service/types.h"
#include "pkg/base/hex.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/rfc3339.h"
#include "pkg/protocol/decoders_uitd.h"

namespace service {

namespace {

// The accept order of connections: one tick per connection made, never per frame.
std::atomic<uint64_t>& AcceptOrder() {
  // Shared by the whole process and initialised on first use; the atomic add gives each connection
  // its own number, starting at 0.
  static std::atomic<uint64_t> next{0};
  return next;
}

// An atomic integer has no empty state, so `never` stands for "not yet" and becomes nullopt here.
std::optional<base::Time> TimeOf(int64_t micros, int64_t never) {
  if (micros == never) return std::nullopt;
  return base::Time(base::Time::duration(micros));
}

// The twelve lower-case hex digits of a 48-bit address key.
std::string AddressText(uint64_t key) {
  std::array<uint8_t, 6> bytes{};
  // Filled from the last byte back, since each shift exposes the next higher byte: 0x10000000000a
  // ends as 10 00 00 00 00 0a, "10000000000a".
  for (int i = 5; i >= 0; --i, key >>= 8) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(key);
  std::string out;
  base::AppendHex(out, bytes);
  return out;
}

// Seconds of `d`, rounded to the nearest, halves away from zero.
int64_t RoundSeconds(std::chrono::microseconds d) {
  const int64_t us = d.count();
  // Integer division truncates towards zero, so the half is added to the magnitude: -500'000 us
  // gives -1 and -1'499'000 us also gives -1.
  return us >= 0 ? (us + 500'000) / 1'000'000 : -((-us + 500'000) / 1'000'000);
}

void WriteTime(base::json::Writer& w, const std::optional<base::Time>& t) {
  if (t) {
    w.String(base::FormatRFC3339Millis(*t));
  } else {
    w.Null();
  }
}

}  // namespace

DeviceFigures::DeviceFigures(base::Time connectedAt)
    : order_(AcceptOrder().fetch_add(1, std::memory_order_relaxed)), connectedAt_(connectedAt) {}

void DeviceFigures::addressChanged(std::string_view address) {
  // Text that yields no key leaves the earlier address in place. The flag above the 48 bits keeps
  // an address of all zeros distinct from none heard.
  if (auto bits = AddressKey(address)) address_.store(*bits | kAddressHeard, std::memory_order_relaxed);
}

void DeviceFigures::dataFrame(std::optional<protocol::DataUnitType> type, base::Time frameTime, base::Time at) {
  // A frame without a type keeps the type stored before it, but still updates the skew, which is
  // positive when the device's clock is ahead.
  if (type) lastType_.store(*type, std::memory_order_relaxed);
  clockSkewSeconds_.store(RoundSeconds(frameTime - at), std::memory_order_relaxed);
}

void DeviceFigures::commandSent(bool inspection, base::Time at) {
  commandsSent_.fetch_add(1, std::memory_order_relaxed);
  if (inspection) inspectionSentUs_.store(Micros(at), std::memory_order_relaxed);
}

DeviceRow DeviceFigures::read(std::string remote, const BuiltinDevices* devices) const {
  DeviceRow row;
  row.order = order_;
  row.remote = std::move(remote);
  row.connectedAt = connectedAt_;
  // Flag and address come from a single load, so they belong together; subtracting one from the
  // flag gives the mask of the low 48 bits.
  if (const uint64_t a = address_.load(std::memory_order_relaxed); a & kAddressHeard) {
    row.address = AddressText(a & (kAddressHeard - 1));
    // With no registry, or an address it does not hold, table and device stay "".
    if (const BuiltinDevice* d = devices ? devices->GetDeviceByAddress(row.address) : nullptr) {
      row.table = d->TableId;
      row.device = d->ID;
    }
  }
  row.lastHeard = TimeOf(lastHeardUs_.load(std::memory_order_relaxed), kNever);
  row.framesIn = framesIn_.load(std::memory_order_relaxed);
  row.answered = answered_.load(std::memory_order_relaxed);
  row.badFrames = badFrames_.load(std::memory_order_relaxed);
  row.commandsSent = commandsSent_.load(std::memory_order_relaxed);
  if (const int32_t t = lastType_.load(std::memory_order_relaxed); t >= 0) row.lastType = t;
  row.inspectionSent = TimeOf(inspectionSentUs_.load(std::memory_order_relaxed), kNever);
  row.inspectionAnswered = TimeOf(inspectionAnsweredUs_.load(std::memory_order_relaxed), kNever);
  // Zero and negative skews are real values, hence INT64_MIN as the mark for none.
  if (const int64_t s = clockSkewSeconds_.load(std::memory_order_relaxed); s != kNever) row.clockSkewSeconds = s;
  return row;
}

std::string DeviceListJSON(std::span<const DeviceRow> rows) {
  base::json::Writer w;
  // An estimate of 420 bytes a row plus the two brackets, so ten rows ask for 4202.
  w.Reserve(rows.size() * 420 + 2);
  w.BeginArray();
  for (const DeviceRow& r : rows) {
    w.BeginObject();
    w.Key("address");
    w.String(r.address);
    w.Key("remote");
    w.String(r.remote);
    w.Key("connectedAt");
    WriteTime(w, r.connectedAt);
    w.Key("lastHeard");
    WriteTime(w, r.lastHeard);
    w.Key("framesIn");
    w.Uint(r.framesIn);
    w.Key("answered");
    w.Uint(r.answered);
    w.Key("badFrames");
    w.Uint(r.badFrames);
    w.Key("commandsSent");
    w.Uint(r.commandsSent);
    w.Key("lastType");
    if (r.lastType) {
      w.Int(*r.lastType);
    } else {
      w.Null();
    }
    w.Key("table");
    w.String(r.table);
    w.Key("device");
    w.String(r.device);
    w.Key("lastInspection");
    if (r.inspectionSent || r.inspectionAnswered) {
      w.BeginObject();
      w.Key("sent");
      WriteTime(w, r.inspectionSent);
      w.Key("answered");
      WriteTime(w, r.inspectionAnswered);
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("clockSkewSeconds");
    if (r.clockSkewSeconds) {
      w.Int(*r.clockSkewSeconds);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

bool HasInspectionAnswer(const protocol::PDU& pdu, std::span<const protocol::EntryPtr> entries) {
  if (pdu.Data.Identifier != protocol::DataUnitUITDOperationRecord) return false;
  for (const protocol::EntryPtr& e : entries) {
    // The cast gives null for an entry of another type, which is skipped; one flagged record is
    // enough.
    const auto* record = dynamic_cast<const protocol::UITDOperationRecordEventEntry*>(e.get());
    if (record != nullptr && record->InspectWorkResp) return true;
  }
  return false;
}

}  // namespace service
