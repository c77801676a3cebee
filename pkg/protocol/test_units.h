// Application data units for decoder tests, made directly (no frame), with a fixed frame time and clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoder.h"

namespace protocol::test_units {

// "Now" for the time stamps' century, and the frame's own time stamp.
inline const base::ManualClock& Clock() {
  static const base::ManualClock clock(base::MakeLocalTime({2026, 12, 15, 12, 0, 0}));
  return clock;
}
inline base::Time FrameTime() { return base::MakeLocalTime({2026, 12, 15, 11, 59, 58}); }

// A PDU whose data unit is `type`, `count` and exactly `data` (held in its own buffer, so a read past
// its end is caught by the address sanitizer).
inline PDU Unit(uint8_t type, int count, const std::vector<uint8_t>& data) {
  PDU p;
  p.Control.Time = FrameTime();
  p.Control.Command = CommandSendData;
  p.Data.Identifier = static_cast<DataUnitType>(type);
  p.Data.Entries = count;
  p.Data.Data = base::Bytes::Copy(data);
  return p;
}

// The six time stamp bytes of a local date-time in the current century.
inline std::vector<uint8_t> Stamp(int year, int month, int day, int hour, int minute, int second) {
  return {static_cast<uint8_t>(second), static_cast<uint8_t>(minute), static_cast<uint8_t>(hour),
          static_cast<uint8_t>(day),    static_cast<uint8_t>(month),  static_cast<uint8_t>(year % 100)};
}

// Concatenates byte pieces.
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace protocol::test_units
