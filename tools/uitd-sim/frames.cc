/*
 * Builds the bytes a simulated device sends. BuildFrame turns a kind into a unit type, Objects
 * makes the payload and object count for that type, and Build wraps them into a frame with
 * addresses and serial number. ReplyToCommand uses the same two helpers to answer the centre. No
 * state is kept between calls: the content follows from the arguments and the clock, so varying it
 * is up to the caller's frame number.
 */
#include "tools/uitd-sim/frames.h"

#include <algorithm>
#include <cstring>

#include "pkg/protocol/encoder.h"
#include "pkg/protocol/framing.h"

namespace uitdsim {
namespace {

void PutTime(std::vector<uint8_t>& out, const base::Clock& clock) {
  uint8_t t[protocol::kTimeStampSize];
  protocol::EncodeTime(clock.Now(), t);
  out.insert(out.end(), t, t + sizeof(t));
}

// Highest byte first, unlike the analog values below: 0x01000005 becomes 01 00 00 05.
void PutComponentAddress(std::vector<uint8_t>& out, uint32_t n) {
  out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// The size of one component-state and one analog object.
constexpr size_t kComponentStateSize = 46, kAnalogSize = 16;

// The information objects of one upstream unit of type `type` (1 to 8, 21 to 28), with count. Component
// states and analogs are for `entries` components, the k-th at component address base + k; an analog
// component reports `analogs` quantities.
std::pair<int, std::vector<uint8_t>> Objects(uint8_t type, uint32_t n, int entries, int analogs,
                                             const base::Clock& clock) {
  std::vector<uint8_t> d;
  const uint8_t alternate = static_cast<uint8_t>(n & 1);
  switch (type) {
    case 1:  // system state: fire alarm flag alternates
      // The shift binds before the or: an even n gives 0x01, an odd n 0x03.
      d = {1, 0, static_cast<uint8_t>(0x01 | alternate << 1), 0};
      PutTime(d, clock);
      return {1, d};
    case 2: {  // component state with a NUL-padded description
      static const char kDesc[] = "B1-F3 smoke detector";
      for (int k = 0; k < entries; ++k) {
        // Parts of 3, 4, 2 and 31 bytes and a time stamp follow; their sum must stay equal to
        // kComponentStateSize, which MaxObjects relies on.
        d.insert(d.end(), {1, 0, 42});
        // Just the low byte of n counts, so addresses repeat after 256 frames. With n = 255 and k
        // = 1 the sum carries to 0x01000100.
        PutComponentAddress(d, (0x01000000 | (n & 0xff)) + static_cast<uint32_t>(k));
        d.insert(d.end(), {static_cast<uint8_t>(0x01 | alternate << 1), 0});
        std::vector<uint8_t> desc(31, 0);
        std::memcpy(desc.data(), kDesc, sizeof(kDesc) - 1);
        d.insert(d.end(), desc.begin(), desc.end());
        PutTime(d, clock);
      }
      return {entries, d};
    }
    case 3: {  // analog: temperature (and more), varying value
      static constexpr uint8_t kQuantities[kAnalogKinds] = {3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      for (int k = 0; k < entries; ++k) {
        // analogs must not exceed kAnalogKinds, the length of the table; BuildFrame clamps it.
        for (int a = 0; a < analogs; ++a) {
          d.insert(d.end(), {1, 0, 30});
          PutComponentAddress(d, 0x02000000 + static_cast<uint32_t>(k));
          // Stays within 200 to 299: n = 58 and k = 2 give 260, stored low byte first as 04 01.
          auto v = static_cast<int16_t>(200 + static_cast<int>((n + static_cast<uint32_t>(k)) % 100));
          d.insert(d.end(),
                   {kQuantities[a], static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)});
          PutTime(d, clock);
        }
      }
      return {entries * analogs, d};
    }
    case 4:  // operation record: reset by operator 1
      d = {1, 0, 0x01, 1};
      PutTime(d, clock);
      return {1, d};
    case 5:  // software version
      return {1, {1, 0, 2, 3}};
    case 6:  // system configuration with a short description
      return {1, {1, 0, 4, 'F', 'A', 'S', '1'}};
    case 8:  // facility clock
      d = {1, 0};
      PutTime(d, clock);
      return {1, d};
    case 21:  // device running state
      d = {static_cast<uint8_t>(0x01 | alternate << 2)};
      PutTime(d, clock);
      return {1, d};
    case 24:  // device operation record
      d = {0x01, 1};
      PutTime(d, clock);
      return {1, d};
    case 25:
      return {1, {1, 2}};
    case 26:
      return {1, {4, 'U', 'I', 'T', 'D'}};
    case 28:
      PutTime(d, clock);
      return {1, d};
    // A count of 0 tells ReplyToCommand that this type has no content to send; types 7, 22, 23 and
    // 27 end here too.
    default:
      return {0, {}};
  }
}

std::vector<uint8_t> Build(uint8_t cmd, uint8_t type, int count, const std::vector<uint8_t>& data,
                           const FrameParams& p, const base::Clock& clock) {
  auto r = protocol::NewBuilder(clock)
               .Control().Seq(p.seq).Version(p.major, p.sub).Time(clock.Now())
               .SourceAddress(std::span<const uint8_t>(p.device, 6)).TargetAddress(std::span<const uint8_t>(p.centre, 6))
               .Command(static_cast<protocol::Command>(cmd)).Build()
               .AppData().DataUnitIdentifier(static_cast<protocol::DataUnitType>(type)).Entries(count).Data(data)
               .Build().Build();
  // A build error becomes an empty vector, so the caller learns no reason.
  return r ? r->Raw.ToVector() : std::vector<uint8_t>{};
}

}  // namespace

int MaxObjects(Kind kind) {
  size_t size = 0;
  switch (kind) {
    case Kind::kComponentState: size = kComponentStateSize; break;
    case Kind::kAnalog: size = kAnalogSize; break;
    // A mix must have room for its largest object, so the bigger size, and with it the lower
    // limit, applies.
    case Kind::kMix: size = std::max(kComponentStateSize, kAnalogSize); break;
    default: return 1;
  }
  // The frame: overhead, type and count, then the objects.
  const size_t room = (protocol::kReceiveBufferSize - protocol::kFrameOverhead - 2) / size;
  // Capped at 255, the most a one-byte count can hold. For analogs this limits entries times
  // analogs, as each quantity is an object of its own.
  return static_cast<int>(std::min<size_t>(room, 255));
}

std::optional<Kind> ParseKind(const std::string& name) {
  if (name == "state") return Kind::kSystemState;
  if (name == "component") return Kind::kComponentState;
  if (name == "analog") return Kind::kAnalog;
  if (name == "operation") return Kind::kOperation;
  if (name == "device") return Kind::kDeviceState;
  if (name == "heartbeat") return Kind::kHeartbeat;
  if (name == "hex") return Kind::kHex;
  if (name == "mix") return Kind::kMix;
  return std::nullopt;
}

std::vector<uint8_t> BuildFrame(Kind kind, const FrameParams& p, const base::Clock& clock) {
  if (kind == Kind::kMix) {
    static constexpr Kind kTurns[] = {Kind::kSystemState, Kind::kComponentState, Kind::kAnalog,
                                      Kind::kOperation,   Kind::kDeviceState,    Kind::kHeartbeat};
    // For example n = 7 gives index 1, a component state.
    kind = kTurns[p.n % std::size(kTurns)];
  }
  uint8_t type = 0;
  switch (kind) {
    case Kind::kSystemState: type = 1; break;
    case Kind::kComponentState: type = 2; break;
    case Kind::kAnalog: type = 3; break;
    case Kind::kOperation: type = 4; break;
    case Kind::kDeviceState: type = 21; break;
    case Kind::kHeartbeat: {
      // No application data unit at all: declared length 0.
      std::vector<uint8_t> f = Build(protocol::CommandSendData, 0, 0, {}, p, clock);
      // Build has written a type and a count even for empty data. Cutting bytes 27 and 28 moves
      // the checksum from 29 to 27, so length and sum are rewritten after the cut. The sum covers
      // bytes 2 to 26 modulo 256: a total of 300 is stored as 44.
      f.erase(f.begin() + 27, f.begin() + 29);
      f[24] = f[25] = 0;
      uint8_t sum = 0;
      for (size_t i = 2; i < 27; ++i) sum = static_cast<uint8_t>(sum + f[i]);
      f[27] = sum;
      return f;
    }
    case Kind::kHex:
    case Kind::kMix: return {};
  }
  // Zero or negative entries still give one component. There is no upper bound on entries here;
  // MaxObjects tells how many objects fit.
  auto [count, data] = Objects(type, p.n, std::max(1, p.entries), std::clamp(p.analogs, 1, kAnalogKinds), clock);
  return Build(protocol::CommandSendData, type, count, data, p, clock);
}

std::optional<std::vector<uint8_t>> ReplyToCommand(const protocol::PDU& cmd, const base::Clock& clock) {
  FrameParams p;
  p.seq = cmd.Control.Seq;
  p.major = cmd.Control.MajorVersion;
  p.sub = cmd.Control.SubVersion;
  // Reply from the addressed device back to the centre: the command's target is our source.
  std::memcpy(p.device, cmd.Raw.data() + 18, 6);
  // The raw header holds the source address at bytes 12 to 17 and the target at 18 to 23.
  std::memcpy(p.centre, cmd.Raw.data() + 12, 6);
  const uint8_t type = cmd.Data.Identifier;
  if (cmd.Control.Command == protocol::CommandRequest) {
    // Request types map onto upstream types by subtracting 60: 61 gives 1 and 88 gives 28. Others
    // become 0, for which Objects returns no content.
    uint8_t upstream = type >= 61 && type <= 68 ? type - 60 : type >= 81 && type <= 88 ? type - 60 : 0;
    auto [count, data] = Objects(upstream, 0, 1, 1, clock);
    // A denial repeats the command's own type, while a response carries the upstream type.
    if (count == 0) return Build(protocol::CommandDeny, type, 0, {}, p, clock);
    return Build(protocol::CommandResponse, upstream, count, data, p, clock);
  }
  if (cmd.Control.Command == protocol::CommandControl) {
    // Confirmed whatever its type; no state of the simulated device changes.
    return Build(protocol::CommandConfirm, type, 0, {}, p, clock);
  }
  return std::nullopt;
}

}  // namespace uitdsim
