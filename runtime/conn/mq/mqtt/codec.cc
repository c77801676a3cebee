/*
 * Encodes a publisher's packets by appending bytes to a caller's string and decodes a broker's
 * replies from a fixed buffer. AppendConnect and AppendPublish compute the remaining length from
 * the same conditions that later decide which fields are written, so the two must change together.
 * AppendPublish hands back an offset that SetPacketId uses to fill in the identifier later. On the
 * receiving side bytes enter through Room and Commit, or through Feed, and Next takes them out one
 * packet per call.
 */
#include "runtime/conn/mq/mqtt/codec.h"

#include <cstring>

#include "pkg/base/utf8.h"

namespace mq::mqtt {

namespace {

constexpr uint8_t kProtocolLevel = 4;
// These three go into the CONNECT flags byte; the two kPublish values go into the low four bits of
// a PUBLISH packet's first byte.
constexpr uint8_t kFlagUsername = 0x80;
constexpr uint8_t kFlagPassword = 0x40;
constexpr uint8_t kFlagCleanSession = 0x02;
constexpr uint8_t kPublishQoS1 = 0x02;
constexpr uint8_t kPublishDup = 0x08;

// Writes the high byte first and keeps just the low 16 bits, so callers bound lengths to 65535
// beforehand; 300 becomes 0x01 0x2C.
void AppendU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void AppendString(std::string& out, std::string_view s) {
  AppendU16(out, s.size());
  out.append(s);
}

uint8_t Header(PacketType t, uint8_t flags = 0) { return static_cast<uint8_t>(static_cast<uint8_t>(t) << 4 | flags); }

base::Status ProtocolError(std::string_view what) { return base::Errorf("MQTT protocol error: {}", what); }

}  // namespace

size_t RemainingLengthSize(size_t n) {
  if (n < 128) return 1;
  if (n < 16'384) return 2;
  if (n < 2'097'152) return 3;
  return 4;
}

// Emits seven bits per byte, lowest group first, with the top bit set while more follow: 203 gives
// 0xCB 0x01. The do-while makes 0 yield one byte.
void AppendRemainingLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

base::Status AppendConnect(std::string& out, const ConnectOptions& o) {
  for (std::string_view field : {o.clientId, o.username, o.password}) {
    if (field.size() > 65'535) return base::Errorf("MQTT CONNECT 字段过长: {} 字节, 上限 65535", field.size());
  }
  const bool user = !o.username.empty();
  const bool password = user && !o.password.empty();
  uint8_t flags = o.cleanSession ? kFlagCleanSession : 0;
  // Ten bytes are the prefixed protocol name (6), level, flags and keep-alive (2); the other 2
  // prefix the client id. User name "drv" and password "p@ss" make it 12 + 5 + 6 = 23.
  size_t remaining = 10 + 2 + o.clientId.size();
  if (user) {
    flags |= kFlagUsername;
    remaining += 2 + o.username.size();
  }
  if (password) {
    flags |= kFlagPassword;
    remaining += 2 + o.password.size();
  }
  out.push_back(static_cast<char>(Header(PacketType::kConnect)));
  AppendRemainingLength(out, remaining);
  AppendString(out, "MQTT");
  out.push_back(static_cast<char>(kProtocolLevel));
  out.push_back(static_cast<char>(flags));
  AppendU16(out, o.keepAliveSeconds);
  AppendString(out, o.clientId);
  if (user) AppendString(out, o.username);
  if (password) AppendString(out, o.password);
  return base::Status::Ok();
}

base::Status CheckTopic(std::string_view topic) {
  if (topic.empty()) return base::Errorf("MQTT 主题无效: 主题为空");
  if (topic.size() > kMaxTopicLength) {
    return base::Errorf("MQTT 主题过长: {} 字节, 上限 {}", topic.size(), kMaxTopicLength);
  }
  for (size_t i = 0; i < topic.size();) {
    const auto c = static_cast<unsigned char>(topic[i]);
    // The bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so the wildcards and U+0000
    // need testing in this branch alone.
    if (c < 0x80) {
      if (c == 0) return base::Errorf("MQTT 主题无效: 含有 U+0000 (第 {} 字节)", i);
      if (c == '+' || c == '#') return base::Errorf("MQTT 主题无效: 发布的主题不能含有通配符 '{}'", static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = base::Utf8SequenceLength(topic, i, cp);
    if (n == 0) return base::Errorf("MQTT 主题无效: 不是有效的 UTF-8 (第 {} 字节)", i);
    i += n;
  }
  return base::Status::Ok();
}

base::Status CheckPublishSize(size_t topicSize, size_t payloadSize, int qos) {
  const size_t fixed = 2 + (qos > 0 ? 2 : 0);
  // Each size is tested alone first, so the sum cannot wrap: a payload of SIZE_MAX - 1 with a
  // one-byte topic would add up to 1.
  if (topicSize > kMaxTopicLength || payloadSize > kMaxRemainingLength ||
      fixed + topicSize + payloadSize > kMaxRemainingLength) {
    return base::Errorf("MQTT 报文过大: 主题 {} 字节 + 消息 {} 字节, 剩余长度上限 {}", topicSize, payloadSize,
                        kMaxRemainingLength);
  }
  return base::Status::Ok();
}

base::Result<size_t> AppendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos,
                                   uint16_t packetId) {
  if (base::Status st = CheckTopic(topic); !st.ok()) return st;
  if (base::Status st = CheckPublishSize(topic.size(), payload.size(), qos); !st.ok()) return st;
  const size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  out.reserve(out.size() + 1 + RemainingLengthSize(remaining) + remaining);
  out.push_back(static_cast<char>(Header(PacketType::kPublish, qos > 0 ? kPublishQoS1 : 0)));
  AppendRemainingLength(out, remaining);
  AppendString(out, topic);
  // Counted from the start of out, including whatever it held before. For topic "a/b" and a short
  // payload in an empty string this is 1 + 1 + 2 + 3 = 7.
  size_t at = out.size();
  if (qos > 0) AppendU16(out, packetId);
  out.append(payload);
  return qos > 0 ? at : out.size();
}

// Changes the encoded bytes in place, so the length stays right. The packet must start at index 0
// for the flag to land on its header, where 0x32 becomes 0x3A. Passing dup as false leaves a flag
// set earlier.
void SetPacketId(std::string& packet, size_t at, uint16_t id, bool dup) {
  packet[at] = static_cast<char>(id >> 8);
  packet[at + 1] = static_cast<char>(id & 0xFF);
  if (dup) packet[0] = static_cast<char>(static_cast<uint8_t>(packet[0]) | kPublishDup);
}

std::string_view PublishTopic(std::string_view packet) {
  if (packet.empty() || (static_cast<uint8_t>(packet[0]) >> 4) != static_cast<uint8_t>(PacketType::kPublish)) return {};
  // Stops on the last byte of the remaining length, the first without the top bit. With 0x30 0x08
  // 0x00 0x03 it stays at 1, and adding 3 puts the topic at 4.
  size_t at = 1;
  while (at < packet.size() && at <= 4 && (static_cast<uint8_t>(packet[at]) & 0x80) != 0) ++at;
  at += 3;  // the remaining length's last byte and the topic's two length bytes
  if (at > packet.size()) return {};
  const size_t size =
      (static_cast<size_t>(static_cast<uint8_t>(packet[at - 2])) << 8) | static_cast<uint8_t>(packet[at - 1]);
  return at + size <= packet.size() ? packet.substr(at, size) : std::string_view();
}

void AppendPingreq(std::string& out) {
  out.push_back(static_cast<char>(Header(PacketType::kPingreq)));
  out.push_back(0);
}

void AppendDisconnect(std::string& out) {
  out.push_back(static_cast<char>(Header(PacketType::kDisconnect)));
  out.push_back(0);
}

std::string_view ConnackReason(uint8_t code) {
  switch (code) {
    case 0: return "connection accepted";
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "unknown return code";
  }
}

std::span<uint8_t> PacketReader::Room() {
  // Unread bytes move to the front just when the tail is used up or nothing is unread, not on
  // every call. With begin_ 4090 and end_ 4096, six bytes move and 4090 become free.
  if (begin_ > 0 && (end_ == sizeof buf_ || begin_ == end_)) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_ + end_, sizeof buf_ - end_};
}

// The count is not checked against the span Room gave, so n must not exceed it.
void PacketReader::Commit(size_t n) { end_ += n; }

size_t PacketReader::Feed(std::span<const uint8_t> bytes) {
  std::span<uint8_t> room = Room();
  const size_t n = std::min(room.size(), bytes.size());
  if (n > 0) std::memcpy(room.data(), bytes.data(), n);
  Commit(n);
  return n;
}

// Parses from begin_ afresh on each call and moves begin_ only past a complete, valid packet, so a
// partial one is simply read again once more bytes are in.
base::Result<std::optional<Packet>> PacketReader::Next() {
  if (!failed_.ok()) return failed_;
  const uint8_t* p = buf_ + begin_;
  const size_t have = end_ - begin_;
  if (have == 0) return std::optional<Packet>();
  const uint8_t type = p[0] >> 4;
  const uint8_t flags = p[0] & 0x0F;
  size_t want = 0;  // the remaining length the type must have
  switch (static_cast<PacketType>(type)) {
    case PacketType::kConnack:
    case PacketType::kPuback:
      want = 2;
      break;
    case PacketType::kPingresp:
      want = 0;
      break;
    default:
      return failed_ = ProtocolError(fmt::format("unexpected packet type {} from the broker", type));
  }
  const auto name = [&] {
    return type == 2 ? "CONNACK" : type == 4 ? "PUBACK" : "PINGRESP";
  };
  if (flags != 0) return failed_ = ProtocolError(fmt::format("{} with flags 0x{:X}, expected 0", name(), flags));
  size_t remaining = 0;
  size_t at = 1;
  // The test for a fifth byte comes before the wait for data, so four continuation bytes fail
  // without another byte arriving. 0x82 0x00 decodes to 2 and leaves at equal to 3.
  for (size_t shift = 0;; shift += 7) {
    if (at == 5) return failed_ = ProtocolError(fmt::format("{} remaining length longer than 4 bytes", name()));
    if (at >= have) return std::optional<Packet>();
    const uint8_t b = p[at++];
    remaining |= static_cast<size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  // Tested before the body has arrived, so 0x40 0x03 fails on two bytes instead of waiting for
  // three more.
  if (remaining != want) {
    return failed_ = ProtocolError(fmt::format("{} remaining length {}, expected {}", name(), remaining, want));
  }
  if (have < at + remaining) return std::optional<Packet>();
  Packet packet;
  packet.type = static_cast<PacketType>(type);
  const uint8_t* body = p + at;
  if (packet.type == PacketType::kConnack) {
    if ((body[0] & 0xFE) != 0) {
      return failed_ = ProtocolError(fmt::format("CONNACK acknowledge flags 0x{:02X}, reserved bits set", body[0]));
    }
    packet.sessionPresent = (body[0] & 1) != 0;
    packet.returnCode = body[1];
  } else if (packet.type == PacketType::kPuback) {
    packet.packetId = static_cast<uint16_t>(body[0] << 8 | body[1]);
    if (packet.packetId == 0) return failed_ = ProtocolError("PUBACK for packet identifier 0");
  }
  begin_ += at + remaining;
  return std::optional<Packet>(packet);
}

}  // namespace mq::mqtt
