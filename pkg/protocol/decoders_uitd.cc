/*
 * Turns the data units of a user information transmission device into entries, and those entries
 * into named fields. Most decoders hand DecodeFirstObject or DecodeObjects a lambda that builds
 * one entry from an object's bytes; the configuration decoder checks its length itself, because
 * its size depends on its first byte. Running states and operation records take their time from a
 * stamp in the object, while version, configuration and clock entries take the frame's.
 */
#include "pkg/protocol/decoders_uitd.h"

#include <fmt/format.h>

#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoders.h"

namespace protocol {

using Span = std::span<const uint8_t>;

FieldMap UITDRunningStateEntry::Fields() const {
  // In key order, as FieldMap keeps them.
  return {{"backupPowerFault", BackupPowerFault},
          {"communication", Communication},
          {"connectionLine", ConnectionLine},
          {"fault", Fault},
          {"fire", Fire},
          {"mainPowerFault", MainPowerFault},
          {"reverse", Reverse},
          {"state", State}};
}

// The operator is widened to int64_t, the integer type field values use, and the time is stored as
// formatted text.
FieldMap UITDOperationRecordEventEntry::Fields() const {
  // In key order, as FieldMap keeps them.
  return {{"eliminateAlarm", EliminateAlarm},
          {"inspectWorkResp", InspectWorkResp},
          {"manualAlarm", ManualAlarm},
          {"operationTime", base::FormatDateTime(Time)},
          {"operator", int64_t{Operator}},
          {"reset", Reset},
          {"reverse", Reverse},
          {"selfCheck", SelfCheck},
          {"silencer", Silencer},
          {"testOp", TestOp}};
}

FieldMap UITDSoftwareVersionEntry::Fields() const { return {{"uitdSoftwareVersion", Version}}; }

FieldMap UITDConfigEntry::Fields() const { return {{"uitdConfig", Config}}; }

FieldMap UITDSystemTimeEntry::Fields() const { return {{"uitdSystemTime", base::FormatDateTime(SystemTime)}}; }

base::Result<EntryList> uitdRunningStateDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeFirstObject(pdu, kObjectSize, [&](Span o) {
    // Byte 0 holds the flags and the stamp follows from byte 1.
    auto e = std::make_shared<UITDRunningStateEntry>(DataUnitUITDRunningState, DecodeTime(o.subspan(1), clock));
    // One bit per flag, lowest first: 0x41 sets State and ConnectionLine.
    const uint8_t f = o[0];
    e->State = Bit0(f);
    e->Fire = Bit1(f);
    e->Fault = Bit2(f);
    e->MainPowerFault = Bit3(f);
    e->BackupPowerFault = Bit4(f);
    e->Communication = Bit5(f);
    e->ConnectionLine = Bit6(f);
    e->Reverse = Bit7(f);
    return e;
  });
}

base::Result<EntryList> uitdOperationRecordEventDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeObjects(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<UITDOperationRecordEventEntry>();
    e->Operator = o[1];
    e->Time = DecodeTime(o.subspan(2), clock);
    // The flag names match the facility system's operation record except for one: InspectWorkResp
    // stands where that record has Confirm, so the shared helper is told which member to set.
    SetOperationFlags(*e, o[0], &UITDOperationRecordEventEntry::InspectWorkResp);
    return e;
  });
}

// The clock parameter is unnamed because the object has no stamp to decode.
base::Result<EntryList> uitdSoftwareVersionDecoder::Decode(const PDU& pdu, const base::Clock&) const {
  return DecodeFirstObject(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<UITDSoftwareVersionEntry>(DataUnitUITDSoftwareVersion, pdu.Control.Time);
    // Widening to unsigned makes the bytes print as decimal numbers: 2 and 10 give "2.10".
    e->Version = fmt::format("{}.{}", unsigned{o[0]}, unsigned{o[1]});
    return e;
  });
}

base::Result<EntryList> uitdConfigDecoder::Decode(const PDU& pdu, const base::Clock&) const {
  // The first byte counts the text bytes after it: {3, 'a', 'b', 'c'} gives n = 3 and an object of
  // n + 1 = 4 bytes.
  Span data = pdu.Data.Data.span();
  // An empty unit has no length byte; it passes only when it declares no object, and yields nothing.
  const size_t n = data.empty() ? 0 : data[0];
  // Runs before the text is read, so a unit of the wrong length returns an error and no entry.
  if (auto st = CheckDataUnitLength(n + 1, pdu); !st.ok()) return st;
  EntryList out;
  // Must come before subspan(1), which needs at least one byte.
  if (data.empty()) return out;
  // Descriptions are GBK text, as the facility system configuration's are; ASCII reads unchanged.
  auto text = ReadGBKString(data.subspan(1));
  if (!text) return base::Wrapf(text.error(), "解析用户信息传输装置配置. {}", text.error());
  auto e = std::make_shared<UITDConfigEntry>(DataUnitUITDConfig, pdu.Control.Time);
  e->Config = std::move(text).value();
  out.push_back(std::move(e));
  return out;
}

base::Result<EntryList> uitdSystemTimeDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeFirstObject(pdu, kObjectSize, [&](Span o) {
    // Two times are kept apart: the entry is stamped with the frame's time, and the device's own
    // clock, the whole object, goes into SystemTime.
    auto e = std::make_shared<UITDSystemTimeEntry>(DataUnitUITDSystemTime, pdu.Control.Time);
    e->SystemTime = DecodeTime(o, clock);
    return e;
  });
}

}  // namespace protocol
