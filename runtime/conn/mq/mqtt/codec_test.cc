/*
 * Checks the codec against hand-written packet bytes and exact error texts. The encoder tests walk
 * tables of cases, and the packet bytes are compared as hex so that a failure prints readably; the
 * reader tests feed byte strings to PacketReader and look at what Next returns. Refusals are also
 * checked for side effects: the output string must be untouched, and a failed reader must repeat
 * its first error.
 */
#include "runtime/conn/mq/mqtt/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>


namespace mq::mqtt {
namespace {

// Takes ints so that zero bytes, values above 0x7F and character literals can share one list; a
// string built from a plain literal would end at the first zero byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string Hex(const std::string& s) {
  std::string out;
  // Unsigned, so that 0xFF prints as FF and not as a negative number.
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

TEST(MQTTCodecTest, RemainingLengthUsesTheShortestVarintAtEveryEdge) {
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {16'383, Bytes({0xFF, 0x7F})},
      {16'384, Bytes({0x80, 0x80, 0x01})},
      {2'097'151, Bytes({0xFF, 0xFF, 0x7F})},
      {2'097'152, Bytes({0x80, 0x80, 0x80, 0x01})},
      {kMaxRemainingLength, Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  // Apart from 0 and the maximum, the cases sit in pairs on either side of a length change: 127
  // fits one byte, 128 needs 0x80 0x01. Both functions get the same value because AppendPublish
  // reserves space by one and writes with the other.
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    std::string out;
    AppendRemainingLength(out, n);
    EXPECT_EQ(Hex(out), Hex(want));
    EXPECT_EQ(RemainingLengthSize(n), want.size());
  }
}

TEST(MQTTCodecTest, EncodesThePacketsAPublisherSends) {
  // Name length, name and protocol level make 7 bytes. Flags (1), keep-alive (2) and the empty
  // client id's prefix (2) bring the smallest remaining length to 12.
  const std::string head = Bytes({0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04});
  struct Case {
    std::string name;
    std::string (*encode)();
    std::string want;
  };
  const std::vector<Case> cases = {
      {"connect without credentials",
       [] {
         std::string s;
         EXPECT_TRUE(AppendConnect(s, {}).ok());
         return s;
       },
       Bytes({0x10, 12}) + head + Bytes({0x02, 0x00, 0x3C, 0x00, 0x00})},
      {"connect with user name and password",
       [] {
         std::string s;
         // The flags are 0x80 | 0x40 | 0x02 = 0xC2, and the length is 12 + (2 + 3) + (2 + 4) = 23.
         EXPECT_TRUE(AppendConnect(s, {.username = "drv", .password = "p@ss", .keepAliveSeconds = 60}).ok());
         return s;
       },
       Bytes({0x10, 23}) + head + Bytes({0xC2, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x03}) + "drv" + Bytes({0x00, 0x04}) +
           "p@ss"},
      {"connect with a user name and an empty password sends no password",
       [] {
         std::string s;
         EXPECT_TRUE(AppendConnect(s, {.username = "drv", .keepAliveSeconds = 60}).ok());
         return s;
       },
       Bytes({0x10, 17}) + head + Bytes({0x82, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x03}) + "drv"},
      {"a password without a user name is not sent",
       [] {
         std::string s;
         // The expected bytes equal those without credentials: neither a flag nor a field shows
         // the dropped password.
         EXPECT_TRUE(AppendConnect(s, {.password = "secret", .keepAliveSeconds = 60}).ok());
         return s;
       },
       Bytes({0x10, 12}) + head + Bytes({0x02, 0x00, 0x3C, 0x00, 0x00})},
      {"publish qos 0",
       [] {
         std::string s;
         auto at = AppendPublish(s, "a/b", "xyz", 0, 0);
         EXPECT_TRUE(at.has_value());
         EXPECT_EQ(*at, s.size());
         return s;
       },
       Bytes({0x30, 8, 0x00, 0x03}) + "a/b" + "xyz"},
      {"publish qos 1 with its identifier set later, then flagged as a re-send",
       [] {
         std::string s;
         auto at = AppendPublish(s, "a/b", "xyz", 1, 0);
         EXPECT_TRUE(at.has_value());
         SetPacketId(s, *at, 0x1234, false);
         // 0x32 is type 3 with the QoS 1 bit. The second call overwrites the same two identifier
         // bytes and adds 0x08, giving 0x3A, while the length stays 2 + 3 + 2 + 3 = 10.
         EXPECT_EQ(static_cast<uint8_t>(s[0]), 0x32);
         SetPacketId(s, *at, 0xBEEF, true);
         return s;
       },
       Bytes({0x3A, 10, 0x00, 0x03}) + "a/b" + Bytes({0xBE, 0xEF}) + "xyz"},
      {"publish with a payload past one length byte",
       [] {
         std::string s;
         // The remaining length is 2 + 1 + 200 = 203, which takes the two bytes 0xCB 0x01; the six
         // bytes kept below end with the topic.
         EXPECT_TRUE(AppendPublish(s, "t", std::string(200, 'p'), 0, 0).has_value());
         return s.substr(0, 6);
       },
       Bytes({0x30, 0xCB, 0x01, 0x00, 0x01, 't'})},
      {"pingreq and disconnect",
       [] {
         std::string s;
         AppendPingreq(s);
         AppendDisconnect(s);
         return s;
       },
       Bytes({0xC0, 0x00, 0xE0, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.encode()), Hex(c.want));
  }
}

// The client finds a queued publish's topic in its packet (to keep one topic's messages in order when an
// urgent one goes ahead): whatever the length fields' sizes, and never in another packet or a cut one.
TEST(MQTTCodecTest, PublishTopicReadsTheTopicBackFromAPacket) {
  // 300 is 0x01 0x2C, so both topic length bytes count. With 70,000 bytes of payload the remaining
  // length is 70,302 and takes three bytes, against one or two in the other cases.
  const std::string longTopic(300, 'x');
  for (const auto& [topic, payload, qos] :
       std::vector<std::tuple<std::string, std::string, int>>{{"a/b", "xyz", 0},
                                                              {"a/b", "xyz", 1},
                                                              {"t", std::string(200, 'p'), 1},
                                                              {longTopic, std::string(70'000, 'p'), 0}}) {
    SCOPED_TRACE(topic.size());
    std::string s;
    ASSERT_TRUE(AppendPublish(s, topic, payload, qos, 7).has_value());
    EXPECT_EQ(PublishTopic(s), topic);
    // Cuts the packet before its topic ends: for "a/b" it keeps 5 bytes where the topic needs 7.
    EXPECT_EQ(PublishTopic(std::string_view(s).substr(0, 1 + 3 + topic.size() / 2)), "");
  }
  std::string ping;
  AppendPingreq(ping);
  EXPECT_EQ(PublishTopic(ping), "");
  EXPECT_EQ(PublishTopic(""), "");
}

TEST(MQTTCodecTest, RefusesWhatThePacketCannotCarryOrABrokerWouldCloseTheConnectionFor) {
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"", "MQTT 主题无效: 主题为空"},
      {std::string(65'536, 't'), "MQTT 主题过长: 65536 字节, 上限 65535"},
      {"a/+/b", "MQTT 主题无效: 发布的主题不能含有通配符 '+'"},
      {"a/#", "MQTT 主题无效: 发布的主题不能含有通配符 '#'"},
      {std::string("a\0b", 3), "MQTT 主题无效: 含有 U+0000 (第 1 字节)"},
      {"ok/\xff", "MQTT 主题无效: 不是有效的 UTF-8 (第 3 字节)"},
  };
  for (const auto& [topic, want] : topics) {
    SCOPED_TRACE(want);
    // A non-empty start reveals a partial append as well as a cleared string.
    std::string out = "kept";
    auto r = AppendPublish(out, topic, "x", 1, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(out, "kept");
  }
  // Exactly the limit passes, and so do multi-byte characters and an empty level between two
  // slashes.
  EXPECT_TRUE(CheckTopic(std::string(65'535, 't')).ok());
  EXPECT_TRUE(CheckTopic("数据/p1//d1").ok());

  // Remaining length = 2 + topic (+ 2 at QoS 1) + payload, at most 268,435,455.
  EXPECT_TRUE(CheckPublishSize(10, kMaxRemainingLength - 12, 0).ok());
  EXPECT_TRUE(CheckPublishSize(10, kMaxRemainingLength - 14, 1).ok());
  EXPECT_EQ(CheckPublishSize(10, kMaxRemainingLength - 11, 0).message(),
            "MQTT 报文过大: 主题 10 字节 + 消息 268435444 字节, 剩余长度上限 268435455");
  EXPECT_FALSE(CheckPublishSize(10, kMaxRemainingLength - 13, 1).ok());
  // The plain sum would wrap to a small number and pass, so the test of the payload size alone has
  // to catch this.
  EXPECT_FALSE(CheckPublishSize(1, SIZE_MAX - 1, 0).ok());
}

// Every packet a broker sends a publisher, fed in pieces of every size.
TEST(MQTTReaderTest, CutsPacketsHoweverTheBytesArrive) {
  const std::string stream = Bytes({0x20, 0x02, 0x01, 0x00,  // CONNACK, session present, accepted
                                    0x40, 0x02, 0x12, 0x34,  // PUBACK 0x1234
                                    0xD0, 0x00,              // PINGRESP
                                    0x20, 0x02, 0x00, 0x05,  // CONNACK refused: not authorized
                                    0x40, 0x82, 0x00, 0xFF, 0xFF});  // PUBACK with a two-byte length 2
  // Runs from one byte at a time up to all 19 at once, so that cuts fall inside headers, lengths
  // and bodies.
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    PacketReader r;
    std::vector<Packet> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      std::string part = stream.substr(at, piece);
      ASSERT_EQ(r.Feed({reinterpret_cast<const uint8_t*>(part.data()), part.size()}), part.size());
      // One piece can complete several packets, so Next runs until it gives nullopt. The outer
      // value tells success from error, the inner one a packet from none yet.
      for (;;) {
        auto p = r.Next();
        ASSERT_TRUE(p.has_value()) << p.error().message();
        if (!p->has_value()) break;
        got.push_back(**p);
      }
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, PacketType::kConnack);
    EXPECT_TRUE(got[0].sessionPresent);
    EXPECT_EQ(got[0].returnCode, 0);
    EXPECT_EQ(got[1].type, PacketType::kPuback);
    EXPECT_EQ(got[1].packetId, 0x1234);
    EXPECT_EQ(got[2].type, PacketType::kPingresp);
    EXPECT_EQ(got[3].returnCode, 5);
    // The length 0x82 0x00 is a longer spelling of 2, which the reader accepts; the packet then
    // takes 5 bytes.
    EXPECT_EQ(got[4].packetId, 0xFFFF);
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(MQTTReaderTest, MalformedBytesAreAnErrorAsSoonAsTheyProveIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Bytes({0x20, 0x03, 0x00, 0x00, 0x00}), "MQTT protocol error: CONNACK remaining length 3, expected 2"},
      {Bytes({0x20, 0x01}), "MQTT protocol error: CONNACK remaining length 1, expected 2"},
      {Bytes({0x40, 0x00}), "MQTT protocol error: PUBACK remaining length 0, expected 2"},
      {Bytes({0x40, 0x03}), "MQTT protocol error: PUBACK remaining length 3, expected 2"},
      {Bytes({0xD0, 0x01}), "MQTT protocol error: PINGRESP remaining length 1, expected 0"},
      {Bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF}), "MQTT protocol error: PUBACK remaining length longer than 4 bytes"},
      {Bytes({0x40, 0xFF, 0xFF, 0xFF, 0x7F}), "MQTT protocol error: PUBACK remaining length 268435455, expected 2"},
      {Bytes({0x22, 0x02, 0x00, 0x00}), "MQTT protocol error: CONNACK with flags 0x2, expected 0"},
      {Bytes({0x20, 0x02, 0x02, 0x00}), "MQTT protocol error: CONNACK acknowledge flags 0x02, reserved bits set"},
      {Bytes({0x40, 0x02, 0x00, 0x00}), "MQTT protocol error: PUBACK for packet identifier 0"},
      {Bytes({0x00}), "MQTT protocol error: unexpected packet type 0 from the broker"},
      {Bytes({0x30, 0x05}), "MQTT protocol error: unexpected packet type 3 from the broker"},
      {Bytes({0x90, 0x03}), "MQTT protocol error: unexpected packet type 9 from the broker"},
      {Bytes({0xF0}), "MQTT protocol error: unexpected packet type 15 from the broker"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(Hex(bytes));
    PacketReader r;
    r.Feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    // A single call must find the error with no bytes beyond those in the case: {0x20, 0x01} lacks
    // its body and still fails.
    auto p = r.Next();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), want);
    // The reader stays failed, whatever comes next.
    const std::string ok = Bytes({0xD0, 0x00});
    // Feed still takes bytes after a failure, but Next returns the stored error without looking at
    // them.
    r.Feed({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()});
    EXPECT_EQ(r.Next().error().message(), want);
  }
}

}  // namespace
}  // namespace mq::mqtt
