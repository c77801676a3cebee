// Entries and decoders of the transmission device's own data units (types 21, 24, 25, 26, 28).
#pragma once

#include <string>

#include "pkg/protocol/data_unit.h"

namespace protocol {

// Type 21: the device's running state; Time is the object's time stamp.
struct UITDRunningStateEntry final : uitdDataEntry {
  using uitdDataEntry::uitdDataEntry;
  bool State = false, Fire = false, Fault = false, MainPowerFault = false, BackupPowerFault = false,
       Communication = false, ConnectionLine = false, Reverse = false;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "UITDRunningStateEntry"; }
};

// Type 24: one operation record of the device; published as an event.
struct UITDOperationRecordEventEntry final : eventEntry {
  UITDOperationRecordEventEntry() : eventEntry(DataUnitUITDOperationRecord) {}
  int Operator = 0;
  base::Time Time{};
  bool Reset = false, Silencer = false, ManualAlarm = false, EliminateAlarm = false, SelfCheck = false,
       InspectWorkResp = false, TestOp = false, Reverse = false;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "UITDOperationRecordEventEntry"; }
};

// Type 25: the device's software version "major.minor"; Time is the frame's time stamp.
struct UITDSoftwareVersionEntry final : uitdDataEntry {
  using uitdDataEntry::uitdDataEntry;
  std::string Version;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "UITDSoftwareVersionEntry"; }
};

// Type 26: the device's configuration, its bytes copied undecoded; Time is the frame's time stamp.
struct UITDConfigEntry final : uitdDataEntry {
  using uitdDataEntry::uitdDataEntry;
  std::string Config;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "UITDConfigEntry"; }
};

// Type 28: the device's clock (SystemTime, reported by Fields); Time is the frame's time stamp.
struct UITDSystemTimeEntry final : uitdDataEntry {
  using uitdDataEntry::uitdDataEntry;
  base::Time SystemTime{};
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "UITDSystemTimeEntry"; }
};

class uitdRunningStateDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 7;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class uitdOperationRecordEventDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 8;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class uitdSoftwareVersionDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 2;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

// One object: length n, then the configuration bytes (taken as they stand, all bytes after the first).
class uitdConfigDecoder final : public DataUnitDecoder {
 public:
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class uitdSystemTimeDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 6;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

}  // namespace protocol
