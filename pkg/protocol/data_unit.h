// Data unit types, the entries decoded from application data units, and the registry of decoders.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/field_map.h"
#include "pkg/protocol/values.h"

namespace protocol {

// One-byte codes of a building facility system and of a component; carried as numbers, never named.
enum SystemType : uint8_t {};
enum ComponentType : uint8_t {};

// The display name shown in messages and logs: the Chinese name of the type, "预留(N)" for the
// reserved codes 92 to 127 and "用户自定义(N)" for every code without a name.
std::string String(DataUnitType t);

// The four disjoint classes that decide how decoded entries are mapped onto points.
bool IsSystemDataUnitType(DataUnitType t);     // 1, 5, 6, 8, 61, 65, 66
bool IsComponentDataUnitType(DataUnitType t);  // 2, 3, 7, 62, 63, 67
bool IsEventDataUnitType(DataUnitType t);      // 4, 24
bool IsUITDDataUnitType(DataUnitType t);       // 21, 25, 26, 28

// Receives an entry's values one at a time (Entry::VisitFields).
class FieldVisitor {
 public:
  virtual void operator()(std::string_view key, const FieldValue& value) = 0;

 protected:
  ~FieldVisitor() = default;
};

// A FieldVisitor that calls `f` with each key and value.
template <typename F>
class FieldVisitorOf final : public FieldVisitor {
 public:
  explicit FieldVisitorOf(F f) : f_(std::move(f)) {}
  void operator()(std::string_view key, const FieldValue& value) override { f_(key, value); }

 private:
  F f_;
};

// One decoded information object (or, for analog values, one component's values of one second).
// Entries are immutable once made and are shared between the connection and the mapping task.
class Entry {
 public:
  virtual ~Entry() = default;
  // The data unit type code for transmission-device entries and events; for facility entries the
  // identifier of the system: system type << 24 | system address << 16 | 0xFFFF.
  virtual uint32_t Identifier() const = 0;
  // The entry's values under their fixed keys.
  virtual FieldMap Fields() const = 0;
  // Hands `visit` the values of Fields() under their keys, in the same order, without making the map: the
  // mapping walks every value of every frame once. By default it walks Fields(); the entries that most
  // frames carry (system and component states) hand over their values as they stand.
  virtual void VisitFields(FieldVisitor& visit) const;
  // The record's name, e.g. "BuildingComponentStateEntry"; shown by tools and logs.
  virtual std::string_view Kind() const = 0;
};

// An operation record: published as a platform event, not mapped onto points.
class EventEntry : public Entry {};

// An entry whose values are mapped onto points, stamped with Time.
class DataEntry : public Entry {
 public:
  virtual base::Time Time() const = 0;
};

// Data of one building facility system.
class BFFEntry : public DataEntry {
 public:
  virtual protocol::SystemType SystemType() const = 0;
  virtual uint8_t SystemAddress() const = 0;
};

// Data of one component of a building facility system.
class BFFComponentEntry : public BFFEntry {
 public:
  virtual protocol::ComponentType ComponentType() const = 0;
  // Eight lower-case hexadecimal digits, bytes in frame order.
  virtual const std::string& ComponentAddress() const = 0;
};

// Data of the transmission device itself.
class UITDEntry : public DataEntry {};

using EntryPtr = std::shared_ptr<const Entry>;
using EntryList = std::vector<EntryPtr>;

// The identifier of a facility system's entries: system type << 24 | system address << 16 | 0xFFFF.
constexpr uint32_t SystemIdentifier(SystemType systemType, uint8_t systemAddress) {
  return (uint32_t{systemType} << 24) | (uint32_t{systemAddress} << 16) | 0xFFFFu;
}

// Base records: entry records derive from one of these and add their own values, Fields and Kind.

class bffDataEntry : public BFFEntry {
 public:
  bffDataEntry(DataUnitType identifier, protocol::SystemType systemType, uint8_t systemAddress, base::Time time)
      : identifier_(identifier), systemType_(systemType), systemAddress_(systemAddress), time_(time) {}
  uint32_t Identifier() const override { return SystemIdentifier(systemType_, systemAddress_); }
  protocol::SystemType SystemType() const override { return systemType_; }
  uint8_t SystemAddress() const override { return systemAddress_; }
  base::Time Time() const override { return time_; }
  // The data unit type the entry came from.
  DataUnitType Type() const { return identifier_; }

 private:
  DataUnitType identifier_;
  protocol::SystemType systemType_;
  uint8_t systemAddress_;
  base::Time time_;
};

class bffDataComponentEntry : public BFFComponentEntry {
 public:
  bffDataComponentEntry(DataUnitType identifier, protocol::SystemType systemType, uint8_t systemAddress,
                        protocol::ComponentType componentType, std::string componentAddr, base::Time time)
      : identifier_(identifier),
        systemType_(systemType),
        systemAddress_(systemAddress),
        componentType_(componentType),
        componentAddr_(std::move(componentAddr)),
        time_(time) {}
  // A component reports under the identifier of its system.
  uint32_t Identifier() const override { return SystemIdentifier(systemType_, systemAddress_); }
  protocol::SystemType SystemType() const override { return systemType_; }
  uint8_t SystemAddress() const override { return systemAddress_; }
  base::Time Time() const override { return time_; }
  protocol::ComponentType ComponentType() const override { return componentType_; }
  const std::string& ComponentAddress() const override { return componentAddr_; }
  DataUnitType Type() const { return identifier_; }

 private:
  DataUnitType identifier_;
  protocol::SystemType systemType_;
  uint8_t systemAddress_;
  protocol::ComponentType componentType_;
  std::string componentAddr_;
  base::Time time_;
};

class uitdDataEntry : public UITDEntry {
 public:
  uitdDataEntry(DataUnitType identifier, base::Time time) : identifier_(identifier), time_(time) {}
  uint32_t Identifier() const override { return identifier_; }
  base::Time Time() const override { return time_; }

 private:
  DataUnitType identifier_;
  base::Time time_;
};

class eventEntry : public EventEntry {
 public:
  explicit eventEntry(DataUnitType identifier) : identifier_(identifier) {}
  uint32_t Identifier() const override { return identifier_; }

 private:
  DataUnitType identifier_;
};

// A decoder of one data unit type. Holds no state; called concurrently from every connection.
// `clock` supplies the century of the time stamps it reads.
class DataUnitDecoder {
 public:
  virtual ~DataUnitDecoder() = default;
  virtual base::Result<EntryList> Decode(const PDU& pdu, const base::Clock& clock) const = 0;
};

// The length test shared by the fixed-size decoders: the data must be exactly `size` times the declared
// object count. Error "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 %d, 期望的数据长度为 %d, 实际数据长度为 %d".
base::Status CheckDataUnitLength(size_t size, const PDU& pdu);

// Receives the registry's warnings (an object count that differs from the entries decoded). The runtime
// passes one that logs; tools collect them. Called from any thread that decodes.
using WarningSink = std::function<void(std::string_view message)>;

// The table of decoders by data unit type. Filled during start-up, then only read: any number of
// threads call Decode at once without locks.
class DataUnitDecoders {
 public:
  // An empty table. `sink` may be empty (warnings are dropped); `clock` must outlive the table.
  explicit DataUnitDecoders(WarningSink sink, const base::Clock& clock = base::SystemClock());

  // Stores `decoder` for `type`, replacing an earlier one. Start-up only.
  void Register(DataUnitType type, std::shared_ptr<const DataUnitDecoder> decoder);

  // Decodes the application data unit of `pdu`. Errors: "不支持的数据单元类型 %s" (no decoder; the type's
  // display name), the decoder's own error unchanged, and "无效的应用数据单元,信息对象数目为 %d 项,
  // 实际解析结果为 %d 项" when nothing was decoded. When the entries decoded differ in number from the
  // declared count, the sink receives "信息对象数目不匹配, 数据单元中的数据项数量为 %d 项, 实际解析结果为 %d 项"
  // and the entries are returned.
  base::Result<EntryList> Decode(const PDU& pdu) const;

 private:
  std::array<std::shared_ptr<const DataUnitDecoder>, 256> decoders_;
  WarningSink sink_;
  const base::Clock* clock_;
};

// A table holding the twelve decoders of the received data unit types (1 to 6, 8, 21, 24, 25, 26, 28).
std::shared_ptr<DataUnitDecoders> NewDataUnitDecoders(WarningSink sink,
                                                      const base::Clock& clock = base::SystemClock());

// The process-wide table. Made on first use with the twelve decoders and no sink, unless
// InitDataUnitDecoders made it first. Start-up code may change it; afterwards it is only read.
DataUnitDecoders& ProcessDataUnitDecoders();
// Replaces the process-wide table with a new one holding the twelve decoders and `sink`. Start-up only,
// before any frame is decoded.
void InitDataUnitDecoders(WarningSink sink, const base::Clock& clock = base::SystemClock());
// Stores `decoder` for `type` in the process-wide table. Start-up only.
void RegisterDataUnitDecoder(DataUnitType type, std::shared_ptr<const DataUnitDecoder> decoder);
// Decodes with the process-wide table (see DataUnitDecoders::Decode).
base::Result<EntryList> DecodeDataUnit(const PDU& pdu);

}  // namespace protocol
