// The fluent builder of every frame the system sends: answers to device frames and command frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "pkg/protocol/decoder.h"

namespace protocol {

class Builder;

// An address as it was set: nothing, hexadecimal text, or raw bytes.
using AddressValue = std::variant<std::monostate, std::string, std::vector<uint8_t>>;

// Collects the control unit. Setters return this builder; Build() attaches a copy of it to its root
// (replacing any earlier one) and returns the root.
class ControlPDUBuilder {
 public:
  explicit ControlPDUBuilder(Builder* root) : root_(root) {}

  ControlPDUBuilder& Seq(uint16_t seq) { seq_ = seq; return *this; }
  ControlPDUBuilder& Version(uint8_t major, uint8_t sub) { majorVersion_ = major; subVersion_ = sub; return *this; }
  ControlPDUBuilder& SourceAddress(std::span<const uint8_t> b) { sourceAddress_ = std::vector<uint8_t>(b.begin(), b.end()); return *this; }
  ControlPDUBuilder& TargetAddress(std::span<const uint8_t> b) { targetAddress_ = std::vector<uint8_t>(b.begin(), b.end()); return *this; }
  // Addresses as hexadecimal text (either case).
  ControlPDUBuilder& SourceAddress(std::string_view hex) { sourceAddress_ = std::string(hex); return *this; }
  ControlPDUBuilder& TargetAddress(std::string_view hex) { targetAddress_ = std::string(hex); return *this; }
  ControlPDUBuilder& Time(base::Time t) { time_ = t; return *this; }
  ControlPDUBuilder& Command(protocol::Command c) { Cmd = c; return *this; }
  Builder& Build();

  // The control unit this builder describes, with the given data length; addresses must be valid.
  ControlPDU ToControlPDU(uint16_t length) const;

 private:
  friend class Builder;
  base::Status validate(uint8_t (&src)[6], uint8_t (&dst)[6]) const;
  ControlPDU toControlPDU(uint16_t length, const uint8_t (&src)[6], const uint8_t (&dst)[6]) const;

  Builder* root_;
  uint16_t seq_ = 0;
  uint8_t majorVersion_ = 0;
  uint8_t subVersion_ = 0;
  bool echoesVersion_ = false;  // an answer: the received version, whatever it is
  std::optional<base::Time> time_;
  AddressValue sourceAddress_;
  AddressValue targetAddress_;

 public:
  protocol::Command Cmd = static_cast<protocol::Command>(0);
};

// Collects the application data unit. Build() attaches a copy of it to its root and returns the root.
class AppDataPDUBuilder {
 public:
  explicit AppDataPDUBuilder(Builder* root) : root_(root) {}

  AppDataPDUBuilder& DataUnitIdentifier(DataUnitType t) { identifier_ = t; return *this; }
  AppDataPDUBuilder& Entries(int n) { entries_ = n; return *this; }
  AppDataPDUBuilder& Data(std::span<const uint8_t> b) { data_.assign(b.begin(), b.end()); return *this; }
  Builder& Build();

  AppDataPDU ToAppDataPDU() const;

 private:
  friend class Builder;
  Builder* root_;
  DataUnitType identifier_ = static_cast<DataUnitType>(0);
  int entries_ = 0;
  std::vector<uint8_t> data_;
};

// The root. Owned by one caller; not shared between threads. Not copyable: sub-builders point at it.
class Builder {
 public:
  // `clock` gives the send time of answers made by Response(); it must outlive the builder.
  explicit Builder(const base::Clock& clock = base::SystemClock()) : clock_(&clock) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The attached control builder, or a new one for this root (not attached until its Build()).
  ControlPDUBuilder Control() const;
  // The attached data builder, or a new one for this root (not attached until its Build()).
  AppDataPDUBuilder AppData() const;

  // A control builder answering `received`: same serial number and versions, the current time, source
  // and target swapped, the given command. Not attached until its Build(). An answer echoes whatever
  // version the device sent: the major-version rule of Build() holds only for frames we originate.
  ControlPDUBuilder Response(const ControlPDU& received, protocol::Command cmd) const;

  // Validates and writes the frame. Errors: "未定义控制单元信息", "未定义应用数据单元信息",
  // "无效的主版本号 %d, 主版本号必须为 1", "未设置发送时间", "无效的源地址 %+v, %w", "无效的目标地址 %+v, %w".
  base::Result<PDU> Build() const;

 private:
  friend class ControlPDUBuilder;
  friend class AppDataPDUBuilder;
  const base::Clock* clock_;
  std::optional<ControlPDUBuilder> control_;
  std::optional<AppDataPDUBuilder> appData_;
};

// An empty builder. The result is returned in place (Builder is neither copied nor moved), so both
// `auto b = NewBuilder();` and one fluent chain on the temporary work.
inline Builder NewBuilder(const base::Clock& clock = base::SystemClock()) { return Builder(clock); }

// The 32-byte answer (confirm or deny) to a received frame: the received serial number and versions, the
// clock's current time, swapped addresses, the received data unit type and no objects.
base::Result<PDU> BuildAnswer(const PDU& received, protocol::Command cmd,
                              const base::Clock& clock = base::SystemClock());

}  // namespace protocol
