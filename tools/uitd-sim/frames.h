// What a simulated transmission device puts on the wire: upstream data frames of each kind, heartbeats,
// and the device's replies to the centre's read and control commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/protocol/decoder.h"

namespace uitdsim {

// kMix cycles through the data kinds and the heartbeat, one frame each in turn.
enum class Kind { kSystemState, kComponentState, kAnalog, kOperation, kDeviceState, kHeartbeat, kHex, kMix };

// Parses "state", "component", "analog", "operation", "device", "heartbeat", "hex".
std::optional<Kind> ParseKind(const std::string& name);

struct FrameParams {
  uint16_t seq = 0;
  uint8_t major = 1, sub = 0;
  uint8_t device[6] = {};  // source
  uint8_t centre[6] = {};  // target
  uint32_t n = 0;          // a counter that varies the values from frame to frame
  // Components in a component-state or analog frame, each with its own address (counting up from the
  // first); other kinds report one. An analog frame reports `analogs` readings of each component, one object
  // each: temperature first, then event counter, height, MPa pressure, and on (1 to kAnalogKinds).
  // entries * analogs objects in all, at most MaxObjects(kind).
  int entries = 1;
  int analogs = 1;
};

// The analog quantities a component can report, each once.
inline constexpr int kAnalogKinds = 12;

// The most objects a frame of `kind` can carry and still be received whole: the frame fits the centre's
// receive buffer and the count fits its byte. 1 for the kinds that carry one object.
int MaxObjects(Kind kind);

// One upstream frame of the given kind (send-data command). kHex is not built here.
std::vector<uint8_t> BuildFrame(Kind kind, const FrameParams& p, const base::Clock& clock);

// The device's reply to a frame the centre sent: a response frame with plausible data of the matching
// upstream type for a read request, a confirmation for a control command, nothing for anything else.
std::optional<std::vector<uint8_t>> ReplyToCommand(const protocol::PDU& cmd, const base::Clock& clock);

}  // namespace uitdsim
