/*
 * Checks AppendPublish against rabbitmq-c's own encoders, so the expected bytes do not come from
 * the code under test. Frames cuts the output back into frames, and the tests compare their
 * payloads with what LibraryMethod and LibraryProperties produce. Further tests cover how the body
 * is split at the frame limit and the refusal of overlong names.
 */
#include "runtime/conn/mq/amqp/frames.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mq {
namespace {

struct Frame {
  uint8_t type = 0;
  uint16_t channel = 0;
  std::string payload;
};

// Takes up to 8 bytes. The cast to uint8_t matters where char is signed: a byte such as 0xCE would
// otherwise be sign-extended and set all the higher bits.
uint64_t BigEndian(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// Cuts `wire` into frames; fails the test on a frame that does not end as it must.
std::vector<Frame> Frames(std::string_view wire) {
  std::vector<Frame> frames;
  while (!wire.empty()) {
    EXPECT_GE(wire.size(), 8u);
    // EXPECT_GE records a failure but does not return, so the break is what stops a short rest
    // from being read past its end.
    if (wire.size() < 8) break;
    Frame f{static_cast<uint8_t>(wire[0]), static_cast<uint16_t>(BigEndian(wire.substr(1, 2))), ""};
    const size_t size = BigEndian(wire.substr(3, 4));
    EXPECT_GE(wire.size(), 8 + size);
    if (wire.size() < 8 + size) break;
    f.payload = wire.substr(7, size);
    EXPECT_EQ(static_cast<uint8_t>(wire[7 + size]), 0xCE);
    frames.push_back(f);
    // Steps over 7 bytes of head, the payload and the end octet. The end is located by size, so a
    // 0xCE inside a body does not cut the frame short.
    wire.remove_prefix(8 + size);
  }
  return frames;
}

// Borrows the bytes without copying, so the string behind the view must outlive the encoding call.
// The const_cast is there because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t Bytes(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }

// The method arguments and properties as the client library encodes them.
std::string LibraryMethod(const PublishMessage& m) {
  // Zeroed arguments leave the reserved short and the immediate bit at 0, as AppendPublish writes
  // them.
  amqp_basic_publish_t args{};
  args.exchange = Bytes(m.exchange);
  args.routing_key = Bytes(m.routingKey);
  args.mandatory = m.mandatory;
  char buf[1024];
  int n = amqp_encode_method(AMQP_BASIC_PUBLISH_METHOD, &args, amqp_bytes_t{sizeof buf, buf});
  EXPECT_GT(n, 0);
  return std::string(buf, n > 0 ? n : 0);
}

// Yields the property flags followed by the properties, which is what the header payload holds
// from byte 12 on, after class, weight and body size.
std::string LibraryProperties(const PublishMessage& m) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = Bytes(m.contentType);
  props.delivery_mode = m.deliveryMode;
  if (!m.messageId.empty()) {
    props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    props.message_id = Bytes(m.messageId);
  }
  char buf[1024];
  int n = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{sizeof buf, buf});
  EXPECT_GT(n, 0);
  return std::string(buf, n > 0 ? n : 0);
}

TEST(AMQPFramesTest, APublishIsEncodedAsTheClientLibraryEncodesItsParts) {
  // The explicit length keeps the embedded zero byte and what follows it: 9 bytes of JSON, the
  // Chinese character taking 3, plus 3 raw bytes make 12.
  const std::string binary("{\"值\":1}\x00\xce\xff", 12);
  const std::string longKey(255, 'k');
  // Covers empty names and body, the highest channel number, a key of exactly 255 bytes, and a
  // mandatory message with an id.
  const std::vector<PublishMessage> cases = {
      {1, "ex", "data.p1.t1.d1", "text/plain", 1, "{\"a\":1}"},
      {7, "", "", "", 2, ""},
      {65535, "交换机", longKey, "text/plain", 1, binary},
      {1, "ex", "data.p1.t1.d1", "text/plain", 2, "{\"a\":1}", true, "18446744073709551615"},
  };
  for (const PublishMessage& m : cases) {
    SCOPED_TRACE(m.routingKey);
    std::string wire = "before";
    ASSERT_TRUE(AppendPublish(wire, m, 131072));
    ASSERT_EQ(wire.substr(0, 6), "before");
    std::vector<Frame> frames = Frames(std::string_view(wire).substr(6));
    ASSERT_EQ(frames.size(), m.body.empty() ? 2u : 3u);
    for (const Frame& f : frames) EXPECT_EQ(f.channel, m.channel);

    EXPECT_EQ(frames[0].type, AMQP_FRAME_METHOD);
    // The library's method constant packs the class into the high 16 bits and the method into the
    // low 16, so the first four payload bytes compare with it as one number.
    EXPECT_EQ(BigEndian(frames[0].payload.substr(0, 4)), AMQP_BASIC_PUBLISH_METHOD);
    EXPECT_EQ(frames[0].payload.substr(4), LibraryMethod(m));

    EXPECT_EQ(frames[1].type, AMQP_FRAME_HEADER);
    EXPECT_EQ(BigEndian(frames[1].payload.substr(0, 2)), AMQP_BASIC_CLASS);
    EXPECT_EQ(BigEndian(frames[1].payload.substr(2, 2)), 0u);  // weight
    EXPECT_EQ(BigEndian(frames[1].payload.substr(4, 8)), m.body.size());
    EXPECT_EQ(frames[1].payload.substr(12), LibraryProperties(m));

    if (!m.body.empty()) {
      EXPECT_EQ(frames[2].type, AMQP_FRAME_BODY);
      EXPECT_EQ(frames[2].payload, m.body);
    }
  }
}

TEST(AMQPFramesTest, TheBodyIsCutIntoFramesNoLongerThanTheFrameLimit) {
  const std::string body = "0123456789abcdefghij";  // 20 bytes
  struct Case {
    uint32_t frameMax;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {16, {"01234567", "89abcdef", "ghij"}},  // 8 bytes of each frame are its framing
      {18, {"0123456789", "abcdefghij"}},      // exactly two full frames
      {28, {body}},
      {0, {body}},  // no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameMax);
    std::string wire;
    ASSERT_TRUE(AppendPublish(wire, {1, "ex", "rk", "text/plain", 1, body}, c.frameMax));
    std::vector<Frame> frames = Frames(wire);
    // The method and header frames come before the pieces, hence the 2 here and in the indexes
    // below.
    ASSERT_EQ(frames.size(), 2 + c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(frames[2 + i].type, AMQP_FRAME_BODY);
      EXPECT_EQ(frames[2 + i].payload, c.pieces[i]);
    }
  }
}

TEST(AMQPFramesTest, NamesLongerThanAShortStringAreRefusedAndNothingIsWritten) {
  // One byte over the limit, placed in a different field in each case so that every length check
  // is exercised by itself.
  const std::string tooLong(256, 'x');
  const std::vector<PublishMessage> cases = {
      {1, tooLong, "rk", "text/plain", 1, "b"},
      {1, "ex", tooLong, "text/plain", 1, "b"},
      {1, "ex", "rk", tooLong, 1, "b"},
      {1, "ex", "rk", "text/plain", 2, "b", true, tooLong},
  };
  for (const PublishMessage& m : cases) {
    std::string wire = "kept";
    EXPECT_FALSE(AppendPublish(wire, m, 131072));
    EXPECT_EQ(wire, "kept");
  }
}

}  // namespace
}  // namespace mq
