/*
 * Sends hand-built frames through parsing, decoding and answering, then checks what IsFireAlarm
 * says of the resulting entries. Each case gives a data unit type, an object count and the raw
 * object bytes, to which Frame adds the header and checksum. The helpers build one object each,
 * and Cat joins several for the cases with a count above one.
 */
#include "pkg/protocol/fire_alarm.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/protocol/answer.h"
#include "pkg/protocol/test_frames.h"
#include "pkg/protocol/test_units.h"

namespace protocol {
namespace {

using testing_frames::Frame;
using testing_frames::FrameSpec;
using test_units::Cat;
using test_units::Clock;
using test_units::Stamp;
using Bytes = std::vector<uint8_t>;

// The stamp carries only 26 for the year; the century comes from Clock, which stands in 2026.
const Bytes kTime = Stamp(2026, 12, 15, 11, 59, 30);

// One facility system state object (type 1) with its two flag bytes, low byte first.
Bytes SystemState(uint8_t low, uint8_t high) { return Cat({{1, 0, low, high}, kTime}); }
// One component running state object (type 2).
Bytes ComponentState(uint8_t low, uint8_t high) {
  // Seven leading bytes, the two flag bytes, 31 zeros and the six-byte stamp: 46 bytes an object.
  // The parentheses in Bytes(31, 0) matter, as braces would make a list of two bytes.
  return Cat({{1, 0, 31, 0x0a, 0x0b, 0x0c, 0x0d, low, high}, Bytes(31, 0), kTime});
}
// One transmission device running state object (type 21).
Bytes DeviceState(uint8_t flags) { return Cat({{flags}, kTime}); }
// One operation record (type 24: flags, operator; type 4: system type and address first).
Bytes DeviceRecord(uint8_t flags) { return Cat({{flags, 7}, kTime}); }
Bytes FacilityRecord(uint8_t flags) { return Cat({{1, 0, flags, 7}, kTime}); }
// One component analog value object (type 3).
Bytes Analog() { return Cat({{1, 0, 31, 0x0a, 0x0b, 0x0c, 0x0d, 3, 0x10, 0x00}, kTime}); }

TEST(IsFireAlarmTest, FramesAsReceived) {
  struct Case {
    std::string name;
    uint8_t type;
    uint8_t count;
    Bytes data;
    bool fire;
  };
  // The fire flag of the state objects is 0x02 and the manual alarm flag of the records is 0x04.
  // 0xFD sets every low bit except 0x02, and 0xFB every bit except 0x04, so a neighbouring flag
  // mistaken for the alarm would show. Where several objects include an alarm, it is in the last
  // one, which a check of the first object alone would miss.
  const std::vector<Case> cases = {
      {"system fire", 1, 1, SystemState(0x02, 0x00), true},
      {"system fire in the second object", 1, 2, Cat({SystemState(0x05, 0x01), SystemState(0x03, 0x00)}), true},
      {"system fault, manual mode and every high flag", 1, 2, Cat({SystemState(0xFD, 0xFF), SystemState(0x04, 0x08)}),
       false},
      {"component fire", 2, 1, ComponentState(0x03, 0x00), true},
      {"component fault and power fault", 2, 1, ComponentState(0xFD, 0xFF), false},
      {"transmission device fire", 21, 1, DeviceState(0x02), true},
      {"transmission device every flag but fire", 21, 1, DeviceState(0xFD), false},
      {"transmission device manual alarm", 24, 1, DeviceRecord(0x04), true},
      {"transmission device manual alarm in the third record", 24, 3,
       Cat({DeviceRecord(0x20), DeviceRecord(0x01), DeviceRecord(0x06)}), true},
      {"transmission device records without manual alarm", 24, 2, Cat({DeviceRecord(0xFB), DeviceRecord(0x20)}), false},
      {"facility manual alarm is not among them", 4, 1, FacilityRecord(0x04), false},
      {"analog values", 3, 1, Analog(), false},
  };
  auto decoders = NewDataUnitDecoders(nullptr, Clock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSpec s;
    s.type = c.type;
    s.count = c.count;
    s.data = c.data;
    const Bytes bytes = Frame(s);
    auto pdu = Unmarshal(std::span<const uint8_t>(bytes), Clock());
    ASSERT_TRUE(pdu.has_value()) << pdu.error().message();
    FrameAnswer a = AnswerFrame(*pdu, *decoders, Clock());
    ASSERT_NE(a.Action, FrameAction::kDeny) << a.DecodeError.message();
    // An empty entry list also answers false, so this count shows that the cases expecting false
    // had their objects decoded.
    EXPECT_EQ(a.Entries.size(), size_t{c.count});
    EXPECT_EQ(IsFireAlarm(*pdu, a.Entries), c.fire);
  }
}

}  // namespace
}  // namespace protocol
