// Codes, time stamps and byte helpers shared by the frame codec and the data unit decoders.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"

namespace protocol {

// The one-byte command code of a frame's control unit. Received frames may carry any byte value.
enum Command : uint8_t {
  CommandControl = 1,   // control command (initialise, clock sync, inspection)
  CommandSendData = 2,  // data sent by a device
  CommandConfirm = 3,   // confirmation of a received frame
  CommandRequest = 4,   // read request
  CommandResponse = 5,  // a device's response to a request
  CommandDeny = 6,      // denial of a received frame
};

// The one-byte type identifier of an application data unit. Received frames may carry any value.
enum DataUnitType : uint8_t {
  DataUnitReserved = 0,
  DataUnitBFFSystemState = 1,         // facility system state
  DataUnitBFFComponentState = 2,      // facility component running state
  DataUnitBFFComponentAnalog = 3,     // facility component analog values
  DataUnitBFFOperationRecord = 4,     // facility operation records
  DataUnitBFFSoftwareVersion = 5,     // facility software version
  DataUnitBFFSystemConfig = 6,        // facility system configuration
  DataUnitBFFComponentConfig = 7,     // facility component configuration (not decoded)
  DataUnitBFFSystemTime = 8,          // facility system clock
  DataUnitUITDRunningState = 21,      // transmission device running state
  DataUnitUITDOperationRecord = 24,   // transmission device operation records
  DataUnitUITDSoftwareVersion = 25,   // transmission device software version
  DataUnitUITDConfig = 26,            // transmission device configuration
  DataUnitUITDSystemTime = 28,        // transmission device clock
  DataUnitReadBFFSystemState = 61,    // read requests sent to devices, 61 to 88
  DataUnitReadBFFComponentState = 62,
  DataUnitReadBFFComponentAnalog = 63,
  DataUnitReadBFFOperationRecord = 64,
  DataUnitReadBFFSoftwareVersion = 65,
  DataUnitReadBFFSystemConfig = 66,
  DataUnitReadBFFComponentConfig = 67,
  DataUnitReadBFFSystemTime = 68,
  DataUnitReadUITDRunningState = 81,
  DataUnitReadUITDOperationRecord = 84,
  DataUnitReadUITDSoftwareVersion = 85,
  DataUnitReadUITDConfig = 86,
  DataUnitReadUITDSystemTime = 88,
  DataUnitInitUITD = 89,              // initialise the transmission device
  DataUnitSyncUITDClock = 90,         // synchronise the transmission device clock
  DataUnitInspectWork = 91,           // inspection (on-duty check)
};

inline constexpr size_t kTimeStampSize = 6;

// Reads the six-byte time stamp (second, minute, hour, day, month, year within the century) at the
// start of `b` as local time. The century is the current one of `clock`. No field is range-checked:
// out-of-range values carry over as calendar normalisation does (month 13 is January of the next year).
// `b` must hold at least six bytes. Thread-safe.
base::Time DecodeTime(std::span<const uint8_t> b, const base::Clock& clock = base::SystemClock());
// The six time stamp bytes of `t` read in local time: second, minute, hour, day, month, year % 100.
void EncodeTime(base::Time t, std::span<uint8_t, kTimeStampSize> out);

// Decodes GBK bytes as they stand (NUL bytes included; callers cut fixed-width fields first); invalid
// bytes become U+FFFD. Error "解析 GBK 字符串失败, %+v" only when the decoder itself fails.
base::Result<std::string> ReadGBKString(std::span<const uint8_t> b);

// True when bit `n` (0 = least significant) of `b` is set.
constexpr bool BitValue(uint8_t b, unsigned n) { return ((b >> n) & 1u) != 0; }
constexpr bool Bit0(uint8_t b) { return BitValue(b, 0); }
constexpr bool Bit1(uint8_t b) { return BitValue(b, 1); }
constexpr bool Bit2(uint8_t b) { return BitValue(b, 2); }
constexpr bool Bit3(uint8_t b) { return BitValue(b, 3); }
constexpr bool Bit4(uint8_t b) { return BitValue(b, 4); }
constexpr bool Bit5(uint8_t b) { return BitValue(b, 5); }
constexpr bool Bit6(uint8_t b) { return BitValue(b, 6); }
constexpr bool Bit7(uint8_t b) { return BitValue(b, 7); }

// The first two bytes of `b`, low byte first, as a two's-complement number. `b` holds at least two bytes.
inline int16_t ShortValue(std::span<const uint8_t> b) {
  return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
}

// The first four bytes of `b` as eight lower-case hexadecimal digits. `b` holds at least four bytes.
std::string NewComponentAddressString(std::span<const uint8_t> b);

}  // namespace protocol
