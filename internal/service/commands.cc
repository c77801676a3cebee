/*
 * Turns a command name and its JSON parameter value into a finished protocol frame. NewCommandPDU
 * looks the name up in kCommandNames, reads the clock once and calls the builder at the same index
 * of kBuilders. Builders that take parameters read them into a model record, check the object or
 * record count where there is one, and lay the values out as raw bytes; the others write a zero
 * byte or the time. They all finish in buildFrame, so the framing itself is in one place. The
 * first failure goes straight back to the caller, and nothing is kept between calls.
 */
#include "internal/service/commands.h"

#include <vector>

#include "internal/model/copy_by_json.h"
#include "internal/model/params.h"
#include "internal/model/text.h"
#include "internal/service/start_time.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/protocol/encoder.h"

namespace service {
namespace {

using base::json::Value;
using protocol::Command;
using protocol::DataUnitType;

// What every command frame shares besides its command byte, data unit type and objects.
struct frameArgs {
  // NewCommandPDU fills this struct by position, so the field order matters: exchanging the two
  // version bytes or the two addresses here would still compile and would send them swapped.
  uint16_t seq;
  uint8_t majorVersion;
  uint8_t subVersion;
  // Both addresses are views that own nothing; the caller's bytes must stay alive until the frame
  // is built.
  std::span<const uint8_t> sourceAddress;
  std::span<const uint8_t> targetAddress;
  // Already cut to whole seconds by NewCommandPDU.
  base::Time now;
};

using commandBuilder = base::Result<protocol::PDU> (*)(const frameArgs&, const Value&);

// The parameter value as the error messages show it: compact JSON, or <nil> when there is none.
std::string describeParams(const Value& v) {
  if (v.is_null()) return "<nil>";
  // If the value cannot be marshalled, its description stands in, so the error message still shows
  // something of what was received.
  base::Result<std::string> text = base::json::Marshal(v);
  return text ? *text : v.Describe();
}

// Reads the parameter record; any failure is reported with the value as received, the reader's
// message staying attached as the cause.
template <typename T>
base::Status readParams(T& out, const Value& cmd) {
  // Every caller returns as soon as this fails, so no frame is built from a record that could not
  // be read.
  base::Status st = model::CopyByJson(&out, cmd);
  if (st.ok()) return st;
  return base::Status(base::Code::kInvalidArgument, fmt::format("命令参数配置不正确, {}", describeParams(cmd)), st);
}

// Accepts 1 to max, both ends included. With max 102, counts 0 and 103 are refused and the message
// names the range 1-102.
base::Status checkCount(size_t n, size_t max) {
  if (n >= 1 && n <= max) return {};
  return base::ErrorfCode(base::Code::kInvalidArgument, "命令参数配置不正确, 信息对象数目必须在 1-{} 之间", max);
}

// Writes the start time into `out` in wire order, second first and year last: "2024-01-02
// 03:04:05" becomes 05 04 03 02 01 18, where 18 is hex for year 24. On failure `out` is not
// written, and the message quotes the text as received.
base::Status parseStart(const std::string& text, std::span<uint8_t, protocol::kTimeStampSize> out) {
  base::Result<base::CivilTime> t = ParseStartTime(text);
  if (!t) return base::Wrapf(t.error(), "命令参数配置不正确, 无效的开始时间 '{}', {}", text, t.error());
  EncodeCivilTime(*t, out);
  return {};
}

// `data` holds the bytes of the information objects back to back, and `entries` says how many
// objects they form. The two are not compared here, so each builder has to pass a matching pair.
base::Result<protocol::PDU> buildFrame(const frameArgs& a, Command command, DataUnitType type, int entries,
                                       std::span<const uint8_t> data) {
  protocol::Builder b;
  // The first Build() closes the control unit, the second the application data and the last the
  // frame. An error from the builder, such as a refused major version, is returned with its text
  // unchanged.
  return b.Control()
      .Seq(a.seq)
      .Version(a.majorVersion, a.subVersion)
      .SourceAddress(a.sourceAddress)
      .TargetAddress(a.targetAddress)
      .Time(a.now)
      .Command(command)
      .Build()
      .AppData()
      .DataUnitIdentifier(type)
      .Entries(entries)
      .Data(data)
      .Build()
      .Build();
}

// Two bytes for each system. It cannot fail, but returns a Status because listRequest expects the
// same signature from both append functions.
base::Status appendSystem(const model::SystemReference& s, std::vector<uint8_t>& data) {
  data.push_back(static_cast<uint8_t>(s.SystemType));
  data.push_back(static_cast<uint8_t>(s.SystemAddress));
  return {};
}

// Six bytes for each component: system type, system address, then the four address bytes. Type 1,
// address 2 and "0a0b0c0d" give 01 02 0a 0b 0c 0d.
base::Status appendComponent(const model::ComponentReference& c, std::vector<uint8_t>& data) {
  // The address is decoded before anything is appended, so a bad one leaves `data` without half an
  // object.
  base::Result<std::array<uint8_t, 4>> addr = decodeComponentAddress(c.ComponentAddress);
  if (!addr) return addr.error();
  data.push_back(static_cast<uint8_t>(c.SystemType));
  data.push_back(static_cast<uint8_t>(c.SystemAddress));
  data.insert(data.end(), addr->begin(), addr->end());
  return {};
}

// A read request with one object per list entry: the record is read, the list length checked against
// 1..max before any entry is looked at, then the entries are written in list order; the first entry that
// cannot be written fails the command.
template <typename Params, typename Item>
base::Result<protocol::PDU> listRequest(const frameArgs& a, const Value& cmd, DataUnitType type, size_t max,
                                        std::vector<Item> Params::*list,
                                        base::Status (*append)(const Item&, std::vector<uint8_t>&)) {
  Params p;
  if (base::Status st = readParams(p, cmd); !st.ok()) return st;
  const std::vector<Item>& items = p.*list;
  if (base::Status st = checkCount(items.size(), max); !st.ok()) return st;
  std::vector<uint8_t> data;
  // Six bytes is the larger of the two object sizes, so the buffer does not grow while entries are
  // appended; system lists use only two bytes each.
  data.reserve(items.size() * 6);
  for (const Item& item : items) {
    if (base::Status st = append(item, data); !st.ok()) return st;
  }
  // The cast to int loses nothing, since the count has already been held to `max`, at most 102
  // among the callers.
  return buildFrame(a, protocol::CommandRequest, type, static_cast<int>(items.size()), data);
}

// For commands about exactly one system. Params can be any record with SystemType and
// SystemAddress; each is reduced to its low byte, so 257 is sent as 01 and -1 as ff.
template <typename Params>
base::Result<protocol::PDU> singleSystem(const frameArgs& a, const Value& cmd, DataUnitType type) {
  Params p;
  if (base::Status st = readParams(p, cmd); !st.ok()) return st;
  const uint8_t data[] = {static_cast<uint8_t>(p.SystemType), static_cast<uint8_t>(p.SystemAddress)};
  return buildFrame(a, protocol::CommandRequest, type, 1, data);
}

base::Result<protocol::PDU> newReadBFFSystemStateCommand(const frameArgs& a, const Value& cmd) {
  return listRequest(a, cmd, protocol::DataUnitReadBFFSystemState, 102, &model::ReadBFFSystemStateCommand::Systems,
                     appendSystem);
}

base::Result<protocol::PDU> newReadBFFComponentStateCommand(const frameArgs& a, const Value& cmd) {
  return listRequest(a, cmd, protocol::DataUnitReadBFFComponentState, 22,
                     &model::ReadBFFComponentStateCommand::Components, appendComponent);
}

// Reads the same parameter record as the component state command; only the data unit type and the
// limit, 63 instead of 22, differ.
base::Result<protocol::PDU> newReadBFFComponentAnalogCommand(const frameArgs& a, const Value& cmd) {
  return listRequest(a, cmd, protocol::DataUnitReadBFFComponentAnalog, 63,
                     &model::ReadBFFComponentStateCommand::Components, appendComponent);
}

// One object of nine bytes: system type, system address, number of records wanted, start time.
// Type 1, address 2, 10 records from 2024-01-02 03:04:05 gives 01 02 0a 05 04 03 02 01 18. The
// record count travels inside the object, so the frame's own entry count stays 1.
base::Result<protocol::PDU> newReadBFFOperationInfoCommand(const frameArgs& a, const Value& cmd) {
  model::ReadBFFOperationInfoCommand p;
  if (base::Status st = readParams(p, cmd); !st.ok()) return st;
  // A negative count is treated as 0 and so fails the lower bound. The count is checked before the
  // start time, so when both are wrong the message is about the count.
  if (base::Status st = checkCount(p.Entries < 0 ? 0 : static_cast<size_t>(p.Entries), 102); !st.ok()) return st;
  uint8_t data[3 + protocol::kTimeStampSize] = {static_cast<uint8_t>(p.SystemType),
                                                static_cast<uint8_t>(p.SystemAddress),
                                                static_cast<uint8_t>(p.Entries)};
  // The span has a fixed extent, so the literal 6 must equal kTimeStampSize; change them together.
  if (base::Status st = parseStart(p.StartTime, std::span<uint8_t, protocol::kTimeStampSize>(data + 3, 6)); !st.ok()) {
    return st;
  }
  return buildFrame(a, protocol::CommandRequest, protocol::DataUnitReadBFFOperationRecord, 1, data);
}

base::Result<protocol::PDU> newReadBFFSoftwareVersionCommand(const frameArgs& a, const Value& cmd) {
  return singleSystem<model::ReadBFFSoftwareVersionCommand>(a, cmd, protocol::DataUnitReadBFFSoftwareVersion);
}

base::Result<protocol::PDU> newReadBFFSystemConfigCommand(const frameArgs& a, const Value& cmd) {
  return listRequest(a, cmd, protocol::DataUnitReadBFFSystemConfig, 3, &model::ReadBFFSystemConfigCommand::Systems,
                     appendSystem);
}

base::Result<protocol::PDU> newReadBFFComponentConfigCommand(const frameArgs& a, const Value& cmd) {
  return listRequest(a, cmd, protocol::DataUnitReadBFFComponentConfig, 26,
                     &model::ReadBFFComponentConfigCommand::Components, appendComponent);
}

base::Result<protocol::PDU> newReadBFFSystemTimeCommand(const frameArgs& a, const Value& cmd) {
  return singleSystem<model::ReadBFFSystemTimeCommand>(a, cmd, protocol::DataUnitReadBFFSystemTime);
}

// Like the BFF operation record request, but without the two system bytes: the object is seven
// bytes, the record count followed by the start time.
base::Result<protocol::PDU> newReadUITDOperationInfoCommand(const frameArgs& a, const Value& cmd) {
  model::ReadUITDOperationInfoCommand p;
  if (base::Status st = readParams(p, cmd); !st.ok()) return st;
  if (base::Status st = checkCount(p.Entries < 0 ? 0 : static_cast<size_t>(p.Entries), 102); !st.ok()) return st;
  uint8_t data[1 + protocol::kTimeStampSize] = {static_cast<uint8_t>(p.Entries)};
  if (base::Status st = parseStart(p.StartTime, std::span<uint8_t, protocol::kTimeStampSize>(data + 1, 6)); !st.ok()) {
    return st;
  }
  return buildFrame(a, protocol::CommandRequest, protocol::DataUnitReadUITDOperationRecord, 1, data);
}

base::Result<protocol::PDU> newReadUITDInspectWorkCommand(const frameArgs& a, const Value& cmd) {
  model::InspectWorkCommand p;
  if (base::Status st = readParams(p, cmd); !st.ok()) return st;
  // Only the low byte of the timeout is sent: 10 becomes 0a, and 300 becomes 2c (300 - 256 = 44).
  const uint8_t data[] = {static_cast<uint8_t>(p.Timeout)};
  return buildFrame(a, protocol::CommandControl, protocol::DataUnitInspectWork, 1, data);
}

// The commands whose one information object is a reserved zero byte.
base::Result<protocol::PDU> newCommonReadUITDConfigCommand(const frameArgs& a, Command command, DataUnitType type) {
  const uint8_t data[] = {0};
  return buildFrame(a, command, type, 1, data);
}

// The clock synchronisation carries the time to set as its information object: the same local time
// that stamps the control unit, so a device may read either.
base::Result<protocol::PDU> newSyncUITDClockCommand(const frameArgs& a, const Value&) {
  uint8_t data[protocol::kTimeStampSize];
  protocol::EncodeTime(a.now, data);
  return buildFrame(a, protocol::CommandControl, protocol::DataUnitSyncUITDClock, 1, data);
}

// Binds the command byte and data unit type at compile time, which gives the shared function the
// signature kBuilders needs. The parameter value is ignored, whatever its shape.
template <Command C, DataUnitType T>
base::Result<protocol::PDU> reservedByte(const frameArgs& a, const Value&) {
  return newCommonReadUITDConfigCommand(a, C, T);
}

// Must stay in the order of kCommandNames, because the index found there is used here unchecked:
// index 14 is the clock synchronisation in both. A name added without a builder leaves a null
// pointer at the end of this table and still compiles.
constexpr commandBuilder kBuilders[kCommandNames.size()] = {
    newReadBFFSystemStateCommand,
    newReadBFFComponentStateCommand,
    newReadBFFComponentAnalogCommand,
    newReadBFFOperationInfoCommand,
    newReadBFFSoftwareVersionCommand,
    newReadBFFSystemConfigCommand,
    newReadBFFComponentConfigCommand,
    newReadBFFSystemTimeCommand,
    reservedByte<protocol::CommandRequest, protocol::DataUnitReadUITDRunningState>,
    newReadUITDOperationInfoCommand,
    reservedByte<protocol::CommandRequest, protocol::DataUnitReadUITDSoftwareVersion>,
    reservedByte<protocol::CommandRequest, protocol::DataUnitReadUITDConfig>,
    reservedByte<protocol::CommandRequest, protocol::DataUnitReadUITDSystemTime>,
    reservedByte<protocol::CommandControl, protocol::DataUnitInitUITD>,
    newSyncUITDClockCommand,
    newReadUITDInspectWorkCommand,
};

}  // namespace

base::Result<protocol::PDU> NewCommandPDU(std::string_view name, uint16_t seq, uint8_t majorVersion,
                                          uint8_t subVersion, std::span<const uint8_t> sourceAddress,
                                          std::span<const uint8_t> targetAddress, const Value& cmd,
                                          const base::Clock& clock) {
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] != name) continue;
    // One reading of the clock: the clock synchronisation carries it twice.
    base::Time now = std::chrono::floor<std::chrono::seconds>(clock.Now());
    return kBuilders[i]({seq, majorVersion, subVersion, sourceAddress, targetAddress, now}, cmd);
  }
  return base::ErrorfCode(base::Code::kInvalidArgument, "不支持的命令: {}", name);
}

base::Result<std::array<uint8_t, 4>> decodeComponentAddress(std::string_view text) {
  std::string_view hex = model::TrimSpace(text);
  // Errors quote the untrimmed text, so stray spaces stay visible in the message.
  base::Result<std::vector<uint8_t>> bytes = base::HexDecode(hex);
  if (!bytes) {
    return base::Status(base::Code::kInvalidArgument,
                        fmt::format("无效的部件地址 '{}', 不是个有效的 hex 字符串", text), bytes.error());
  }
  // Must come before the indexing below, which reads four bytes. Six digits decode cleanly to
  // three bytes and are refused here, while seven digits already fail as hex.
  if (bytes->size() != 4) {
    return base::ErrorfCode(base::Code::kInvalidArgument, "无效的部件地址 '{}', 必须为长度为 4 个 hex 字节的字符串",
                            text);
  }
  return std::array<uint8_t, 4>{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
}

}  // namespace service
