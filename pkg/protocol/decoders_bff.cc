/*
 * Decodes the data units that report on building facilities and turns the resulting entries into
 * field maps. Most decoders use DecodeObjects or DecodeFirstObject, which test the length and hand
 * a lambda one fixed-size object to read by offset. Analog values are merged per component and
 * second, and system configurations have variable length, so these two walk the data themselves.
 * State entries list their values once, in a visitor that serves both VisitFields and Fields.
 */
#include "pkg/protocol/decoders_bff.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoders.h"

namespace protocol {
namespace {

using Span = std::span<const uint8_t>;

// Flag bit n of a two-byte flags field read low byte first.
bool Flag(Span flags, unsigned n) { return BitValue(flags[n / 8], n % 8); }

// The eight state flags that system and component states share (bits 0 to 7).
template <typename Record>
void SetStateFlags(Record& e, Span f) {
  // All eight flags come from the first flags byte.
  e.State = Flag(f, 0);
  e.Fire = Flag(f, 1);
  e.Fault = Flag(f, 2);
  e.Shield = Flag(f, 3);
  e.Supervisory = Flag(f, 4);
  e.Running = Flag(f, 5);
  e.Feedback = Flag(f, 6);
  e.Delay = Flag(f, 7);
}

}  // namespace

// Codes 0 to 12 index the table, 25 to 127 give "reverse(n)", and the rest, 13 to 24 as well as
// 128 and up, give "userCustomDefined(n)". These names become the keys of an entry's analog
// values, so they must stay distinct for each code.
std::string Name(Analog a) {
  static constexpr std::string_view kNames[] = {
      "unused",    "eventCounter", "height",           "temperature", "pressureMPa",
      "pressurekPa", "gasConcentration", "time",      "voltage",     "amps",
      "flow",      "airVolume",    "airVelocity",
  };
  if (a < std::size(kNames)) return std::string(kNames[a]);
  if (a >= 25 && a <= 127) return fmt::format("reverse({})", unsigned{a});
  return fmt::format("userCustomDefined({})", unsigned{a});
}

namespace {

// A system state's values in key order, for its VisitFields (and through it its Fields).
template <typename Visit>
void VisitSystemState(const BuildingSystemStateEntry& e, Visit&& visit) {
  // A new value goes in at its sorted place, and the count passed to MapOf in Fields has to grow
  // with it.
  visit("backupPowerFault", e.BackupPowerFault);
  visit("busFault", e.BusFault);
  visit("configChanged", e.ConfigChanged);
  visit("delay", e.Delay);
  visit("fault", e.Fault);
  visit("feedback", e.Feedback);
  visit("fire", e.Fire);
  visit("mainPowerFault", e.MainPowerFault);
  visit("manual", e.Manual);
  visit("reset", e.Reset);
  visit("reverse14", e.Reverse14);
  visit("reverse15", e.Reverse15);
  visit("running", e.Running);
  visit("shield", e.Shield);
  visit("state", e.State);
  visit("supervisory", e.Supervisory);
}

// A component state's values in key order, for its VisitFields (and through it its Fields).
template <typename Visit>
void VisitComponentState(const BuildingComponentStateEntry& e, Visit&& visit) {
  visit("delay", e.Delay);
  visit("description", e.Description);
  visit("fault", e.Fault);
  visit("feedback", e.Feedback);
  visit("fire", e.Fire);
  visit("powerFault", e.PowerFault);
  visit("reverse10", e.Reverse10);
  visit("reverse11", e.Reverse11);
  visit("reverse12", e.Reverse12);
  visit("reverse13", e.Reverse13);
  visit("reverse14", e.Reverse14);
  visit("reverse15", e.Reverse15);
  // Keys sort as text, so "reverse9" comes after "reverse15".
  visit("reverse9", e.Reverse9);
  visit("running", e.Running);
  visit("shield", e.Shield);
  visit("state", e.State);
  visit("supervisory", e.Supervisory);
}

// The map of what `e`'s VisitFields hands over (`n` values).
FieldMap MapOf(const Entry& e, size_t n) {
  FieldMap m;
  // `n` only sizes the reservation; the visitor decides what the map holds.
  m.reserve(n);
  // The key arrives as a view and is copied into a string the map owns. The visitor refers to the
  // local map, so it must not be kept beyond this call.
  FieldVisitorOf add([&m](std::string_view key, const FieldValue& value) { m.emplace(std::string(key), value); });
  e.VisitFields(add);
  return m;
}

}  // namespace

FieldMap BuildingSystemStateEntry::Fields() const { return MapOf(*this, 16); }

void BuildingSystemStateEntry::VisitFields(FieldVisitor& visit) const {
  // All sixteen values are flags, so the lambda takes a plain bool.
  VisitSystemState(*this, [&visit](std::string_view key, bool value) { visit(key, FieldValue(value)); });
}

FieldMap BuildingComponentStateEntry::Fields() const { return MapOf(*this, 17); }

void BuildingComponentStateEntry::VisitFields(FieldVisitor& visit) const {
  // Generic because the description is text while the other values are flags.
  VisitComponentState(*this, [&visit](std::string_view key, const auto& value) { visit(key, FieldValue(value)); });
}

FieldMap BuildingComponentAnalogValueEntry::Fields() const {
  FieldMap m;
  for (const auto& [name, value] : Analogs) m.emplace(name, value);
  return m;
}

FieldMap BFFSystemOperationRecordEventEntry::Fields() const {
  // In key order, as FieldMap keeps them.
  return {{"confirm", Confirm},
          {"eliminateAlarm", EliminateAlarm},
          {"manualAlarm", ManualAlarm},
          {"operationTime", base::FormatDateTime(Time)},
          {"operator", int64_t{Operator}},
          {"reset", Reset},
          {"reverse", Reverse},
          {"selfCheck", SelfCheck},
          {"silencer", Silencer},
          {"testOp", TestOp}};
}

FieldMap BuildingProtoVersionEntry::Fields() const {
  // Major 3 and minor 4 give "3.4".
  return {{"softwareVersion", fmt::format("{}.{}", unsigned{MajorVersion}, unsigned{SubVersion})}};
}

FieldMap BuildingSystemConfigEntry::Fields() const { return {{"systemConfig", Config}}; }

FieldMap BuildingSystemTimeEntry::Fields() const {
  return {{"systemTime", base::FormatDateTime(SystemTime)}};
}

// Object layout: system type, system address, two flags bytes, time stamp from offset 4. Flags
// 0x01, 0x00 set State and nothing else.
base::Result<EntryList> bffSystemStateDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeObjects(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BuildingSystemStateEntry>(DataUnitBFFSystemState, SystemType{o[0]}, o[1],
                                                        DecodeTime(o.subspan(4), clock));
    Span f = o.subspan(2, 2);
    SetStateFlags(*e, f);
    // From here on the bits lie in the second flags byte: bit 8 is byte 1, bit 0.
    e->MainPowerFault = Flag(f, 8);
    e->BackupPowerFault = Flag(f, 9);
    e->BusFault = Flag(f, 10);
    e->Manual = Flag(f, 11);
    e->ConfigChanged = Flag(f, 12);
    e->Reset = Flag(f, 13);
    e->Reverse14 = Flag(f, 14);
    e->Reverse15 = Flag(f, 15);
    return e;
  });
}

// Object layout: system type, system address, component type, component address from offset 3, two
// flags bytes at 7, description from 9, time stamp at 40.
base::Result<EntryList> bffComponentStateDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeObjects(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BuildingComponentStateEntry>(DataUnitBFFComponentState, SystemType{o[0]}, o[1],
                                                           ComponentType{o[2]}, NewComponentAddressString(o.subspan(3)),
                                                           DecodeTime(o.subspan(40), clock));
    Span f = o.subspan(7, 2);
    SetStateFlags(*e, f);
    e->PowerFault = Flag(f, 8);
    e->Reverse9 = Flag(f, 9);
    e->Reverse10 = Flag(f, 10);
    e->Reverse11 = Flag(f, 11);
    e->Reverse12 = Flag(f, 12);
    e->Reverse13 = Flag(f, 13);
    e->Reverse14 = Flag(f, 14);
    e->Reverse15 = Flag(f, 15);
    // The description is padded with NUL bytes; text that cannot be decoded leaves it empty.
    Span d = o.subspan(9, kDescriptionSize);
    // Cuts at the first NUL. If there is none, find returns the end and the whole field is text.
    d = d.first(static_cast<size_t>(std::find(d.begin(), d.end(), 0) - d.begin()));
    if (auto text = ReadGBKString(d)) e->Description = std::move(text).value();
    return e;
  });
}

// Object layout: seven bytes naming the component, the quantity code at 7, a two-byte value at 8,
// the time stamp at 10. Because of the merging there can be fewer entries than declared objects: a
// temperature and a height from one component in the same second give one entry with two analog
// values.
base::Result<EntryList> bffComponentAnalogDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  if (auto st = CheckDataUnitLength(kObjectSize, pdu); !st.ok()) return st;
  // Objects of one component and one second merge into one entry, kept in order of first appearance.
  // Counts are at most 255, so a scan of the entries made so far is cheaper than an index.
  struct Group {
    // Points into the unit's data, which outlives this local list, so the seven bytes need no
    // copy.
    const uint8_t* component;  // system type, system address, component type, component address
    int64_t second;
    // Not owning: `out` holds the entry, and growing that list moves the shared pointer but not
    // the object.
    BuildingComponentAnalogValueEntry* entry;
  };
  std::vector<Group> groups;
  groups.reserve(static_cast<size_t>(pdu.Data.Entries));
  EntryList out;
  out.reserve(static_cast<size_t>(pdu.Data.Entries));
  for (int i = 0; i < pdu.Data.Entries; ++i) {
    Span o = pdu.Data.Data.span().subspan(i * kObjectSize, kObjectSize);
    std::string name = Name(Analog{o[7]});
    const int16_t value = ShortValue(o.subspan(8));
    const base::Time t = DecodeTime(o.subspan(10), clock);
    // Only whole seconds take part in the comparison.
    const int64_t second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    // The quantity code at offset 7 is left out of the comparison, so different quantities of one
    // component meet in the same entry.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.second == second && std::equal(o.begin(), o.begin() + 7, g.component);
    });
    if (it != groups.end()) {
      // If one quantity occurs twice in a group, the later object wins.
      it->entry->Analogs.insert_or_assign(std::move(name), value);
      continue;
    }
    auto e = std::make_shared<BuildingComponentAnalogValueEntry>(DataUnitBFFComponentAnalog, SystemType{o[0]}, o[1],
                                                                 ComponentType{o[2]},
                                                                 NewComponentAddressString(o.subspan(3)), t);
    e->Analogs.emplace(std::move(name), value);
    // The raw pointer has to be taken before the next line moves `e` away and leaves it null.
    groups.push_back({o.data(), second, e.get()});
    out.push_back(std::move(e));
  }
  return out;
}

// Object layout: system type, system address, flags byte, operator number, time stamp from offset
// 4.
base::Result<EntryList> bffOperationRecordEventDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeObjects(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BFFSystemOperationRecordEventEntry>();
    e->SystemType = SystemType{o[0]};
    e->SystemAddress = o[1];
    e->Operator = o[3];
    e->Time = DecodeTime(o.subspan(4), clock);
    // Bit 5 is stored in Confirm here: a flags byte of 0x21 sets Reset and Confirm.
    SetOperationFlags(*e, o[2], &BFFSystemOperationRecordEventEntry::Confirm);
    return e;
  });
}

// The object holds only type, address and the two version numbers, so the entry takes its time
// from the control unit.
base::Result<EntryList> bffSoftwareVersionDecoder::Decode(const PDU& pdu, const base::Clock&) const {
  return DecodeFirstObject(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BuildingProtoVersionEntry>(DataUnitBFFSoftwareVersion, SystemType{o[0]}, o[1],
                                                         pdu.Control.Time);
    e->MajorVersion = o[2];
    e->SubVersion = o[3];
    return e;
  });
}

// Each object is a system type, a system address, a length byte and that many bytes of text, so no
// multiplied length test applies. Objects must be read in order, as each one's end is the next
// one's start: text lengths 2 and 0 give the ranges 0 to 5 and 5 to 8. An error in any object
// fails the whole unit, including entries already decoded. A count of 0 returns an empty list.
base::Result<EntryList> bffSystemConfigDecoder::Decode(const PDU& pdu, const base::Clock&) const {
  Span data = pdu.Data.Data.span();
  EntryList out;
  out.reserve(static_cast<size_t>(pdu.Data.Entries));
  size_t start = 0;
  for (int i = 0; i < pdu.Data.Entries; ++i) {
    // Head bytes beyond the data read as 0 in the message; such a unit is always refused.
    auto at = [&](size_t k) -> unsigned { return k < data.size() ? data[k] : 0u; };
    const unsigned systemType = at(start), systemAddress = at(start + 1);
    // At least start + 3, so a cut-off head can't pass the test below: with 4 bytes of data and
    // start 3, the length reads as 0 and end is 6.
    const size_t end = start + 3 + at(start + 2);
    if (end > data.size()) {
      return base::ErrorfCode(base::Code::kInvalidArgument,
                              "解析系统配置: 系统类型={},系统地址={}. 数据单元长度不匹配, 读取数据内容为 data[{}-{}], "
                              "实际 data 的长度为 {}",
                              systemType, systemAddress, start, end, data.size());
    }
    auto text = ReadGBKString(data.subspan(start + 3, end - start - 3));
    // Unlike a component's description, which is left empty, text that cannot be decoded is an
    // error here.
    if (!text) {
      return base::Wrapf(text.error(), "解析系统配置: 系统类型={},系统地址={}. {}", systemType, systemAddress,
                         text.error());
    }
    auto e = std::make_shared<BuildingSystemConfigEntry>(DataUnitBFFSystemConfig, SystemType(systemType),
                                                         static_cast<uint8_t>(systemAddress), pdu.Control.Time);
    e->Config = std::move(text).value();
    out.push_back(std::move(e));
    start = end;
  }
  return out;
}

// The entry carries two times: its own comes from the control unit, while SystemTime is the clock
// value reported in the object from offset 2.
base::Result<EntryList> bffSystemTimeDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeFirstObject(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BuildingSystemTimeEntry>(DataUnitBFFSystemTime, SystemType{o[0]}, o[1],
                                                       pdu.Control.Time);
    e->SystemTime = DecodeTime(o.subspan(2), clock);
    return e;
  });
}

}  // namespace protocol
