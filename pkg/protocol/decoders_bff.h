// Entries and decoders of the building facility data units (types 1 to 6 and 8).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/protocol/data_unit.h"

namespace protocol {

// The one-byte analog quantity code of a component analog value.
enum Analog : uint8_t {};

// The field name of an analog quantity: "temperature", "pressureMPa", "pressurekPa" and so on;
// "userCustomDefined(N)" for 13 to 24 and 128 to 255, "reverse(N)" for 25 to 127.
std::string Name(Analog a);

// Type 1: one facility system's state.
struct BuildingSystemStateEntry final : bffDataEntry {
  using bffDataEntry::bffDataEntry;
  bool State = false, Fire = false, Fault = false, Shield = false, Supervisory = false, Running = false,
       Feedback = false, Delay = false, MainPowerFault = false, BackupPowerFault = false, BusFault = false,
       Manual = false, ConfigChanged = false, Reset = false, Reverse14 = false, Reverse15 = false;
  FieldMap Fields() const override;
  void VisitFields(FieldVisitor& visit) const override;
  std::string_view Kind() const override { return "BuildingSystemStateEntry"; }
};

// Type 2: one component's running state.
struct BuildingComponentStateEntry final : bffDataComponentEntry {
  using bffDataComponentEntry::bffDataComponentEntry;
  bool State = false, Fire = false, Fault = false, Shield = false, Supervisory = false, Running = false,
       Feedback = false, Delay = false, PowerFault = false, Reverse9 = false, Reverse10 = false,
       Reverse11 = false, Reverse12 = false, Reverse13 = false, Reverse14 = false, Reverse15 = false;
  std::string Description;
  FieldMap Fields() const override;
  void VisitFields(FieldVisitor& visit) const override;
  std::string_view Kind() const override { return "BuildingComponentStateEntry"; }
};

// Type 3: every analog value one component reported for one second, by analog name. Time is that of the
// group's first object.
struct BuildingComponentAnalogValueEntry final : bffDataComponentEntry {
  using bffDataComponentEntry::bffDataComponentEntry;
  std::map<std::string, int16_t> Analogs;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "BuildingComponentAnalogValueEntry"; }
};

// Type 4: one operation record of a facility system; published as an event.
struct BFFSystemOperationRecordEventEntry final : eventEntry {
  BFFSystemOperationRecordEventEntry() : eventEntry(DataUnitBFFOperationRecord) {}
  protocol::SystemType SystemType{};
  int SystemAddress = 0;
  int Operator = 0;
  base::Time Time{};
  bool Reset = false, Silencer = false, ManualAlarm = false, EliminateAlarm = false, SelfCheck = false,
       Confirm = false, TestOp = false, Reverse = false;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "BFFSystemOperationRecordEventEntry"; }
};

// Type 5: a facility system's software version; Time is the frame's time stamp.
struct BuildingProtoVersionEntry final : bffDataEntry {
  using bffDataEntry::bffDataEntry;
  uint8_t MajorVersion = 0;
  uint8_t SubVersion = 0;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "BuildingProtoVersionEntry"; }
};

// Type 6: a facility system's configuration text; Time is the frame's time stamp.
struct BuildingSystemConfigEntry final : bffDataEntry {
  using bffDataEntry::bffDataEntry;
  std::string Config;
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "BuildingSystemConfigEntry"; }
};

// Type 8: a facility system's clock (SystemTime, reported by Fields); Time is the frame's time stamp.
struct BuildingSystemTimeEntry final : bffDataEntry {
  using bffDataEntry::bffDataEntry;
  base::Time SystemTime{};
  FieldMap Fields() const override;
  std::string_view Kind() const override { return "BuildingSystemTimeEntry"; }
};

class bffSystemStateDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 10;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class bffComponentStateDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 46;
  static constexpr size_t kDescriptionSize = 31;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class bffComponentAnalogDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 16;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class bffOperationRecordEventDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 10;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class bffSoftwareVersionDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 4;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

// Objects of varying size: system type, system address, length n, n bytes of GBK text.
class bffSystemConfigDecoder final : public DataUnitDecoder {
 public:
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

class bffSystemTimeDecoder final : public DataUnitDecoder {
 public:
  static constexpr size_t kObjectSize = 8;
  base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const override;
};

}  // namespace protocol
