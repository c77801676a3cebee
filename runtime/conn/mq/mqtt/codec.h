// MQTT 3.1.1 packets as a publisher needs them: the packets it sends (CONNECT, PUBLISH, PINGREQ,
// DISCONNECT) encoded into a caller's buffer, and the packets a broker sends a publisher (CONNACK, PUBACK,
// PINGRESP) read incrementally from however the bytes arrive. Pure: no I/O, no threads, no clock; any
// number of threads encode at once, each reader belongs to one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/base/status.h"

namespace mq::mqtt {

// The largest remaining length the four-byte length field can carry.
inline constexpr size_t kMaxRemainingLength = 268'435'455;
// The largest topic a two-byte length prefix can carry.
inline constexpr size_t kMaxTopicLength = 65'535;

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The bytes the remaining length `n` takes (1 to 4); `n` must not exceed kMaxRemainingLength.
size_t RemainingLengthSize(size_t n);
// Appends the variable-length encoding of `n` (at most kMaxRemainingLength).
void AppendRemainingLength(std::string& out, size_t n);

struct ConnectOptions {
  std::string_view clientId;  // empty: the broker names the session (needs a clean session)
  std::string_view username;  // empty: no user name is sent
  std::string_view password;  // sent only with a user name (the protocol forbids a password alone)
  uint16_t keepAliveSeconds = 60;
  bool cleanSession = true;
};

// Appends a CONNECT packet of protocol level 4 without a will. Fails (appending nothing) when a field is
// longer than its two-byte length prefix allows.
base::Status AppendConnect(std::string& out, const ConnectOptions& options);

// Ok when `topic` may name a PUBLISH: 1 to 65535 bytes of valid UTF-8 without U+0000 or the wildcards
// '+' and '#' (a broker closes the connection of a client that publishes to such a name, so each is
// refused alone, before it reaches the connection).
base::Status CheckTopic(std::string_view topic);

// Ok when a PUBLISH of a topic and payload of these sizes fits the remaining length field.
base::Status CheckPublishSize(size_t topicSize, size_t payloadSize, int qos);

// Appends a PUBLISH packet (not retained, not a duplicate) of quality of service 0 or 1; returns the
// offset in `out` of its packet identifier (QoS 1, see SetPacketId) or of its end (QoS 0). Fails,
// appending nothing, when CheckTopic or CheckPublishSize does.
base::Result<size_t> AppendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos,
                                   uint16_t packetId);

// Writes `id` as the packet identifier at `at` (the offset AppendPublish returned) of an encoded QoS 1
// PUBLISH, and marks the packet as a re-send when `dup`.
void SetPacketId(std::string& packet, size_t at, uint16_t id, bool dup);

// The topic of a whole PUBLISH packet made by AppendPublish; empty for any other packet.
std::string_view PublishTopic(std::string_view packet);

void AppendPingreq(std::string& out);
void AppendDisconnect(std::string& out);

// The text of a CONNACK return code.
std::string_view ConnackReason(uint8_t code);

// A packet from the broker, decoded.
struct Packet {
  PacketType type = PacketType::kPingresp;
  bool sessionPresent = false;  // CONNACK
  uint8_t returnCode = 0;       // CONNACK: 0 accepted, else refused
  uint16_t packetId = 0;        // PUBACK
};

// Cuts and decodes the packets a broker sends a publisher out of a byte stream received in pieces of any
// size. Anything else (another packet type, wrong flags, a length that is malformed or wrong for the
// type, reserved bits set, packet identifier 0) is an error, reported as soon as the bytes that prove
// it have arrived; the reader then stays failed. Holds at most kCapacity unread bytes.
class PacketReader {
 public:
  static constexpr size_t kCapacity = 4096;

  // Where the next received bytes go, then Commit how many landed there. Empty only when kCapacity bytes
  // wait to be taken with Next.
  std::span<uint8_t> Room();
  void Commit(size_t n);
  // Room + Commit for bytes already at hand; returns how many were taken (less than `bytes` when full).
  size_t Feed(std::span<const uint8_t> bytes);

  // The next complete packet, nullopt when more bytes are needed, or the error.
  base::Result<std::optional<Packet>> Next();

  size_t buffered() const { return end_ - begin_; }

 private:
  uint8_t buf_[kCapacity];
  size_t begin_ = 0;
  size_t end_ = 0;
  base::Status failed_;
};

}  // namespace mq::mqtt
