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

FieldMap BuildingSystemStateEntry::Fields() const {
  // In key order, as FieldMap keeps them.
  return {{"backupPowerFault", BackupPowerFault},
          {"busFault", BusFault},
          {"configChanged", ConfigChanged},
          {"delay", Delay},
          {"fault", Fault},
          {"feedback", Feedback},
          {"fire", Fire},
          {"mainPowerFault", MainPowerFault},
          {"manual", Manual},
          {"reset", Reset},
          {"reverse14", Reverse14},
          {"reverse15", Reverse15},
          {"running", Running},
          {"shield", Shield},
          {"state", State},
          {"supervisory", Supervisory}};
}

FieldMap BuildingComponentStateEntry::Fields() const {
  // In key order, as FieldMap keeps them.
  return {{"delay", Delay},
          {"description", Description},
          {"fault", Fault},
          {"feedback", Feedback},
          {"fire", Fire},
          {"powerFault", PowerFault},
          {"reverse10", Reverse10},
          {"reverse11", Reverse11},
          {"reverse12", Reverse12},
          {"reverse13", Reverse13},
          {"reverse14", Reverse14},
          {"reverse15", Reverse15},
          {"reverse9", Reverse9},
          {"running", Running},
          {"shield", Shield},
          {"state", State},
          {"supervisory", Supervisory}};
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
  return {{"softwareVersion", fmt::format("{}.{}", unsigned{MajorVersion}, unsigned{SubVersion})}};
}

FieldMap BuildingSystemConfigEntry::Fields() const { return {{"systemConfig", Config}}; }

FieldMap BuildingSystemTimeEntry::Fields() const {
  return {{"systemTime", base::FormatDateTime(SystemTime)}};
}

base::Result<EntryList> bffSystemStateDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeObjects(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BuildingSystemStateEntry>(DataUnitBFFSystemState, SystemType{o[0]}, o[1],
                                                        DecodeTime(o.subspan(4), clock));
    Span f = o.subspan(2, 2);
    SetStateFlags(*e, f);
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
    d = d.first(static_cast<size_t>(std::find(d.begin(), d.end(), 0) - d.begin()));
    if (auto text = ReadGBKString(d)) e->Description = std::move(text).value();
    return e;
  });
}

base::Result<EntryList> bffComponentAnalogDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  if (auto st = CheckDataUnitLength(kObjectSize, pdu); !st.ok()) return st;
  // Objects of one component and one second merge into one entry, kept in order of first appearance.
  // Counts are at most 255, so a scan of the entries made so far is cheaper than an index.
  struct Group {
    const uint8_t* component;  // system type, system address, component type, component address
    int64_t second;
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
    const int64_t second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.second == second && std::equal(o.begin(), o.begin() + 7, g.component);
    });
    if (it != groups.end()) {
      it->entry->Analogs.insert_or_assign(std::move(name), value);
      continue;
    }
    auto e = std::make_shared<BuildingComponentAnalogValueEntry>(DataUnitBFFComponentAnalog, SystemType{o[0]}, o[1],
                                                                 ComponentType{o[2]},
                                                                 NewComponentAddressString(o.subspan(3)), t);
    e->Analogs.emplace(std::move(name), value);
    groups.push_back({o.data(), second, e.get()});
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<EntryList> bffOperationRecordEventDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeObjects(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BFFSystemOperationRecordEventEntry>();
    e->SystemType = SystemType{o[0]};
    e->SystemAddress = o[1];
    e->Operator = o[3];
    e->Time = DecodeTime(o.subspan(4), clock);
    SetOperationFlags(*e, o[2], &BFFSystemOperationRecordEventEntry::Confirm);
    return e;
  });
}

base::Result<EntryList> bffSoftwareVersionDecoder::Decode(const PDU& pdu, const base::Clock&) const {
  return DecodeFirstObject(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BuildingProtoVersionEntry>(DataUnitBFFSoftwareVersion, SystemType{o[0]}, o[1],
                                                         pdu.Control.Time);
    e->MajorVersion = o[2];
    e->SubVersion = o[3];
    return e;
  });
}

base::Result<EntryList> bffSystemConfigDecoder::Decode(const PDU& pdu, const base::Clock&) const {
  Span data = pdu.Data.Data.span();
  EntryList out;
  out.reserve(static_cast<size_t>(pdu.Data.Entries));
  size_t start = 0;
  for (int i = 0; i < pdu.Data.Entries; ++i) {
    // Head bytes beyond the data read as 0 in the message; such a unit is always refused.
    auto at = [&](size_t k) -> unsigned { return k < data.size() ? data[k] : 0u; };
    const unsigned systemType = at(start), systemAddress = at(start + 1);
    const size_t end = start + 3 + at(start + 2);
    if (end > data.size()) {
      return base::ErrorfCode(base::Code::kInvalidArgument,
                              "解析系统配置: 系统类型={},系统地址={}. 数据单元长度不匹配, 读取数据内容为 data[{}-{}], "
                              "实际 data 的长度为 {}",
                              systemType, systemAddress, start, end, data.size());
    }
    auto text = ReadGBKString(data.subspan(start + 3, end - start - 3));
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

base::Result<EntryList> bffSystemTimeDecoder::Decode(const PDU& pdu, const base::Clock& clock) const {
  return DecodeFirstObject(pdu, kObjectSize, [&](Span o) {
    auto e = std::make_shared<BuildingSystemTimeEntry>(DataUnitBFFSystemTime, SystemType{o[0]}, o[1],
                                                       pdu.Control.Time);
    e->SystemTime = DecodeTime(o.subspan(2), clock);
    return e;
  });
}

}  // namespace protocol
