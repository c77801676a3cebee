// A frame as parsed from (or built into) bytes, and the parser of one complete frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "pkg/protocol/values.h"

namespace protocol {

inline constexpr size_t kFrameOverhead = 30;  // start mark 2, control unit 25, checksum 1, end mark 2: all but the L data bytes
inline constexpr size_t kControlUnitSize = 25;

// The control unit of a frame.
struct ControlPDU {
  uint16_t Seq = 0;
  uint8_t MajorVersion = 0;
  uint8_t SubVersion = 0;
  base::Time Time{};
  std::string SourceAddress;  // twelve lower-case hex digits, bytes in frame order
  std::string TargetAddress;
  uint16_t DataLength = 0;    // L, the declared application data length
  protocol::Command Command = static_cast<protocol::Command>(0);

  friend bool operator==(const ControlPDU&, const ControlPDU&) = default;
};

// The application data unit of a frame.
struct AppDataPDU {
  DataUnitType Identifier = static_cast<DataUnitType>(0);
  int Entries = 0;   // the information object count
  base::Bytes Data;  // the information objects (L - 2 bytes); shares the frame's storage

  friend bool operator==(const AppDataPDU&, const AppDataPDU&) = default;
};

// One frame. A plain value: cheap to copy (the bytes are shared) and never changed after it is made.
struct PDU {
  base::Bytes Raw;  // from the first start byte to the last end byte
  uint8_t GotChecksum = 0;  // computed over the frame's bytes
  ControlPDU Control;
  AppDataPDU Data;
  uint8_t Checksum = 0;  // carried by the frame

  // True when the carried checksum equals the computed one.
  bool CheckPass() const { return Checksum == GotChecksum; }
};

// Parses one complete frame, from its "@@" to its "##". Errors, in the order they are tested:
//   "无效的数据包, 数据包长度为 %d, 期望的数据包长度至少为 %d"
//   "无效的数据包, 期望的数据包起始标识为 '@@', 实际数据包起始标识为 '%s'"
//   "无效的数据包, 期望的数据包结束标识为 '##', 实际数据包结束标识为 '%s'"
//   "无效的数据包, 控制单元中的数据长度为 %d, 期望总长度为 %d, 实际数据包长度为 %d"
// A checksum mismatch is not an error (see PDU::CheckPass). A frame declaring L = 0 or 1 yields an
// empty application data unit (type 0, count 0, no data). The time stamp's century comes from `clock`.
// The span overload copies the bytes once; the Bytes overload shares them.
base::Result<PDU> Unmarshal(std::span<const uint8_t> frame, const base::Clock& clock = base::SystemClock());
base::Result<PDU> Unmarshal(base::Bytes frame, const base::Clock& clock = base::SystemClock());

}  // namespace protocol
