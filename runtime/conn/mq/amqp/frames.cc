/*
 * Encodes a basic.publish as raw AMQP bytes at the end of the caller's string: a method frame, a
 * content header frame, then the body cut into frames. The Put helpers write integers high byte
 * first and build on one another, from Put64 down to Put8. AppendPublish checks lengths before its
 * first write, so a refused message leaves the string untouched.
 */
#include "runtime/conn/mq/amqp/frames.h"

#include <algorithm>

namespace mq {

namespace {

constexpr uint8_t kFrameMethod = 1;
constexpr uint8_t kFrameHeader = 2;
constexpr uint8_t kFrameBody = 3;
constexpr uint8_t kFrameEnd = 0xCE;
constexpr size_t kFrameOverhead = 8;  // type, channel, size before the payload; the end octet after it
constexpr uint16_t kClassBasic = 60;
constexpr uint16_t kMethodPublish = 40;
constexpr uint16_t kFlagContentType = 1 << 15;
constexpr uint16_t kFlagDeliveryMode = 1 << 12;
constexpr uint16_t kFlagMessageId = 1 << 7;

void Put8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void Put16(std::string& out, uint16_t v) {
  Put8(out, static_cast<uint8_t>(v >> 8));
  Put8(out, static_cast<uint8_t>(v));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}
// The length goes into one octet, so the caller must check it first: 256 bytes would be announced
// as 0.
void PutShortString(std::string& out, std::string_view s) {
  Put8(out, static_cast<uint8_t>(s.size()));
  out.append(s);
}

void PutFrameHead(std::string& out, uint8_t type, uint16_t channel, size_t size) {
  Put8(out, type);
  Put16(out, channel);
  Put32(out, static_cast<uint32_t>(size));
}

}  // namespace

bool AppendPublish(std::string& out, const PublishMessage& m, uint32_t frameMax) {
  constexpr size_t kShortMax = 255;
  if (m.exchange.size() > kShortMax || m.routingKey.size() > kShortMax || m.contentType.size() > kShortMax ||
      m.messageId.size() > kShortMax) {
    return false;
  }
  // basic.publish: reserved short, exchange, routing key, the mandatory bit (bit 0) and the immediate bit
  // (bit 1, off).
  PutFrameHead(out, kFrameMethod, m.channel, 4 + 2 + 1 + m.exchange.size() + 1 + m.routingKey.size() + 1);
  Put16(out, kClassBasic);
  Put16(out, kMethodPublish);
  Put16(out, 0);
  PutShortString(out, m.exchange);
  PutShortString(out, m.routingKey);
  Put8(out, m.mandatory ? 1 : 0);
  Put8(out, kFrameEnd);

  // Content header: class, weight 0, body size, property flags, then the properties flagged, in order.
  const bool withId = !m.messageId.empty();
  // A text/plain message without an id gives 2 + 2 + 8 + 2 + 1 + 10 + 1 = 26. The sum must match
  // the bytes written below, since a reader finds the end octet by it.
  PutFrameHead(out, kFrameHeader, m.channel,
               2 + 2 + 8 + 2 + 1 + m.contentType.size() + 1 + (withId ? 1 + m.messageId.size() : 0));
  Put16(out, kClassBasic);
  Put16(out, 0);
  Put64(out, m.body.size());
  Put16(out, kFlagContentType | kFlagDeliveryMode | (withId ? kFlagMessageId : 0));
  PutShortString(out, m.contentType);
  Put8(out, m.deliveryMode);
  if (withId) PutShortString(out, m.messageId);
  Put8(out, kFrameEnd);

  // With frameMax 16 a 20-byte body leaves as 8, 8 and 4 bytes. Comparing first keeps the unsigned
  // subtraction from wrapping and the loop's step above 0.
  const size_t chunk = frameMax > kFrameOverhead ? frameMax - kFrameOverhead : m.body.size();
  for (size_t at = 0; at < m.body.size(); at += chunk) {
    const size_t n = std::min(chunk, m.body.size() - at);
    PutFrameHead(out, kFrameBody, m.channel, n);
    out.append(m.body.substr(at, n));
    Put8(out, kFrameEnd);
  }
  return true;
}

}  // namespace mq
