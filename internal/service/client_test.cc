#include "internal/service/client.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

#include "internal/service/client_format.h"
#include "internal/service/client_test_fixture.h"

namespace service {
namespace {

using protocol::testing_frames::Frame;
using protocol::testing_frames::FrameSpec;
using testing::Answer;
using testing::DeviceSocket;
using testing::Heartbeat;
using testing::kCentre;
using testing::kD1;
using testing::StateFrame;

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(std::min(to, v.size()))};
}

// A state frame whose checksum byte is 0x23, found by trying serial numbers.
std::vector<uint8_t> FrameWithChecksum23() {
  for (uint16_t seq = 0;; ++seq) {
    auto f = StateFrame(seq);
    if (f[f.size() - 3] == 0x23) return f;
  }
}

using LinkTest = testing::LinkTest;

// Each case runs on a connection of its own: the bytes are written in the given pieces, then the
// answers are read. A frame that must not be answered is followed by one that must, so "no answer"
// shows as the next answer's serial number.
// Frame bytes in log lines: decimal, one space apart, in brackets.
TEST(FormatBytesTest, BytesAreWrittenInDecimal) {
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{}, "[]"}, {{0}, "[0]"}, {{9, 10, 99, 100, 255}, "[9 10 99 100 255]"}, {{64, 64, 1, 0}, "[64 64 1 0]"}};
  for (const auto& [bytes, want] : cases) EXPECT_EQ(FormatBytes(bytes), want);
  std::vector<uint8_t> every(256);
  std::string want = "[";
  for (unsigned b = 0; b < 256; ++b) {
    every[b] = static_cast<uint8_t>(b);
    want += (b > 0 ? " " : "") + std::to_string(b);
  }
  EXPECT_EQ(FormatBytes(every), want + "]");
  std::string line = "prefix ";  // appended to what a line already holds
  AppendBytes(line, every);
  EXPECT_EQ(line, "prefix " + want + "]");
}

TEST_F(LinkTest, FramesAreCutFromTheStreamWhereverTheReadsDivideIt) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<uint16_t> answered;
  };
  auto time3535 = Frame({.seq = 7, .time = {35, 35, 3, 15, 12, 26}, .source = kD1, .target = kCentre, .command = 2,
                         .type = 1, .count = 1, .data = {1, 1, 0x02, 0x00, 5, 4, 3, 15, 12, 26}});
  auto hashData = Frame({.seq = 8, .source = kD1, .target = kCentre, .command = 2, .type = 1, .count = 1,
                         .data = {0x23, 0x23, 0x23, 0x23, 5, 4, 3, 15, 12, 26}});
  auto checksum23 = FrameWithChecksum23();
  auto checksum23Seq = static_cast<uint16_t>(checksum23[2] | checksum23[3] << 8);
  auto badChecksum = StateFrame(5);
  badChecksum[badChecksum.size() - 3] ^= 0xFF;
  std::vector<Case> cases = {
      {"two frames in one read", {Cat({StateFrame(1), StateFrame(2)})}, {1, 2}},
      {"noise before a frame", {Cat({std::vector<uint8_t>(40, 0x55), StateFrame(3)})}, {3}},
      {"a read ending with the first byte of the start mark",
       {Cat({std::vector<uint8_t>(5, 0x11), Slice(StateFrame(4), 0, 1)}), Slice(StateFrame(4), 1, 100)},
       {4}},
      {"## in the serial number", {StateFrame(0x2323)}, {0x2323}},
      {"## in the time stamp (xx:35:35)", {time3535}, {7}},
      {"## in the data", {hashData}, {8}},
      {"a checksum byte 0x23", {checksum23}, {checksum23Seq}},
      {"a bad checksum is not answered", {Cat({badChecksum, StateFrame(6)})}, {6}},
  };
  // Many frames in one write, and a frame of 30 + 402 bytes arriving in three pieces: reads larger
  // than the connection's small buffer.
  std::vector<uint8_t> burst;
  std::vector<uint16_t> burstSeqs;
  for (uint16_t seq = 100; seq < 130; ++seq) {
    auto f = StateFrame(seq);
    burst.insert(burst.end(), f.begin(), f.end());
    burstSeqs.push_back(seq);
  }
  cases.push_back({"thirty frames in one write", {burst}, burstSeqs});
  std::vector<uint8_t> objects;
  for (int i = 0; i < 40; ++i) objects.insert(objects.end(), {1, 1, 0x02, 0x00, 5, 4, 3, 15, 12, 26});
  auto large = Frame({.seq = 10, .source = kD1, .target = kCentre, .command = 2, .type = 1, .count = 40, .data = objects});
  cases.push_back({"a large frame in three pieces", {Slice(large, 0, 100), Slice(large, 100, 300), Slice(large, 300, 500)}, {10}});
  auto whole = StateFrame(9);
  for (size_t at = 1; at < whole.size(); ++at) {
    cases.push_back({fmt::format("split after byte {}", at), {Slice(whole, 0, at), Slice(whole, at, whole.size())}, {9}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSocket device(server_->localPort());
    ASSERT_TRUE(device.connected());
    for (const auto& w : c.writes) device.Send(w);
    for (uint16_t seq : c.answered) {
      auto answer = device.ReadFrame();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(testing::AnswerOf(*answer), (Answer{seq, protocol::CommandConfirm, 1}));
    }
  }
}

TEST_F(LinkTest, EachKindOfFrameGetsItsAnswerAndLog) {
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    std::optional<Answer> answer;  // none: the follow-up frame's answer comes first
    std::string log;               // with {peer} and {bytes} filled in
    size_t mapped;                 // points published, the follow-up frame's included when not answered
  };
  auto badChecksum = StateFrame(14);
  const uint8_t carried = badChecksum[badChecksum.size() - 3];
  badChecksum[badChecksum.size() - 3] = static_cast<uint8_t>(carried + 1);
  auto badLength = StateFrame(15);
  badLength[24] = 13;  // declares one byte more than the frame holds
  std::vector<Case> cases = {
      {"decoded data is confirmed and mapped", StateFrame(11), Answer{11, protocol::CommandConfirm, 1}, "", 1},
      {"an unsupported data unit type is denied",
       Frame({.seq = 12, .source = kD1, .target = kCentre, .command = 2, .type = 7, .count = 1, .data = {1, 2, 3}}),
       Answer{12, protocol::CommandDeny, 7},
       "ERROR 接收数据: 客户端={peer}. 解析客户端数据中的应用数据单元信息失败, {bytes}. 不支持的数据单元类型 " +
           protocol::String(static_cast<protocol::DataUnitType>(7)),
       0},
      {"a heartbeat is confirmed", Heartbeat(13), Answer{13, protocol::CommandConfirm, 0}, "", 0},
      {"a confirmation is logged by its serial number",
       Frame({.seq = 5, .source = kD1, .target = kCentre, .command = 3, .type = 0}), std::nullopt,
       "INFO 接收数据: 客户端={peer}. 接收到客户端序号为 5 的控制命令的确认报文", 1},
      {"a denial is logged by its serial number",
       Frame({.seq = 5, .source = kD1, .target = kCentre, .command = 6, .type = 0}), std::nullopt,
       "INFO 接收数据: 客户端={peer}. 接收到客户端序号为 5 的控制命令的否认报文", 1},
      {"a bad checksum is logged and not answered", badChecksum, std::nullopt,
       fmt::format("ERROR 接收数据: 客户端={{peer}}. 解析客户端数据失败, 校验码不匹配, 期望校验码 {}, 实际为 {}. {{bytes}}",
                   carried + 1, carried),
       1},
      {"an unparseable frame is logged and not answered", badLength, std::nullopt,
       "ERROR 接收数据: 客户端={peer}. 解析客户端数据失败, {bytes}, 无效的数据包, 控制单元中的数据长度为 13, 期望总长度为 43, "
       "实际数据包长度为 42",
       1},
      {"a frame of major version 2 is confirmed (the answer echoes its version) and mapped",
       Frame({.seq = 16, .major = 2, .source = kD1, .target = kCentre, .command = 2, .type = 1, .count = 1,
              .data = {1, 1, 0x02, 0x00, 5, 4, 3, 15, 12, 26}}),
       Answer{16, protocol::CommandConfirm, 1}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = points();
    DeviceSocket device(server_->localPort());
    ASSERT_TRUE(device.connected());
    device.Send(c.frame);
    if (!c.answer) device.Send(StateFrame(99));
    auto answer = device.ReadFrame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(testing::AnswerOf(*answer), c.answer.value_or(Answer{99, protocol::CommandConfirm, 1}));
    if (!c.log.empty()) {
      std::string want = c.log;
      auto fill = [&](const std::string& key, const std::string& value) {
        if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
      };
      fill("{peer}", Peer(device.fd()));
      fill("{bytes}", FormatBytes(c.frame));
      EXPECT_TRUE(logged(want)) << want;
    }
    EXPECT_TRUE(observer_.WaitUntil([&] { return app_.points().size() >= before + c.mapped; }));
  }
}

// A device sending bad frames of every kind cannot flood the log: the first of the interval is logged in
// full, the others are counted and reported in one line when the connection ends; good frames between
// them are answered as usual.
TEST_F(LinkTest, BadFramesAreLoggedOncePerIntervalAndTheRestCounted) {
  std::vector<uint8_t> stream;
  auto add = [&](const std::vector<uint8_t>& f) { stream.insert(stream.end(), f.begin(), f.end()); };
  for (uint16_t i = 0; i < 30; ++i) {
    auto badChecksum = StateFrame(i);
    badChecksum[badChecksum.size() - 3] ^= 0x01;
    add(badChecksum);
  }
  for (uint16_t i = 0; i < 10; ++i) {
    add(Frame({.seq = static_cast<uint16_t>(100 + i), .source = kD1, .target = kCentre, .command = 2, .type = 7,
               .count = 1, .data = {1, 2, 3}}));
  }
  auto badLength = StateFrame(200);
  badLength[24] = 13;
  add(badLength);
  add(StateFrame(99));

  DeviceSocket device(server_->localPort());
  const std::string peer = Peer(device.fd());
  device.Send(stream);
  for (uint16_t i = 0; i < 10; ++i) {
    auto denial = device.ReadFrame();
    ASSERT_TRUE(denial.has_value()) << i;
    EXPECT_EQ(testing::AnswerOf(*denial), (Answer{static_cast<uint16_t>(100 + i), protocol::CommandDeny, 7}));
  }
  auto answer = device.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(testing::AnswerOf(*answer), (Answer{99, protocol::CommandConfirm, 1}));
  device.Close();

  const std::string summary =
      fmt::format("ERROR 接收数据: 客户端={}. 另有 40 个无效数据包未逐条记录 (每个连接每 10 秒只记录第一个)", peer);
  ASSERT_TRUE(logged(summary)) << summary;
  ASSERT_TRUE(logged(fmt::format("ERROR 接收数据: 客户端={}. 与客户端的连接已断开", peer)));
  observer_.Read<int>([&] {
    EXPECT_EQ(recorder_->CountPrefix("ERROR 接收数据: 客户端=" + peer + ". 解析客户端数据"), 1u);
    EXPECT_EQ(recorder_->Count(summary), 1u);
    return 0;
  });
}

TEST_F(LinkTest, AddressesAreRecordedOnlyForFramesThatPassTheChecks) {
  model::Command inspect{.Name = "查岗命令"};
  inspect.Params[inspect.Name] = *base::json::Parse("{}");
  DeviceSocket device(server_->localPort());
  auto bad = StateFrame(1);
  bad[bad.size() - 3] ^= 0x01;
  device.Send(bad);
  device.Send(Frame({.seq = 2, .source = kD1, .target = kCentre, .command = 2, .type = 7, .count = 1, .data = {1}}));
  ASSERT_TRUE(device.ReadFrame().has_value());  // the denial: the undecodable frame passed the checks
  EXPECT_TRUE(server_->sendCommand(base::Context(), "s1", "m1", "d1", inspect).ok());
  auto command = device.ReadFrame();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(testing::AnswerOf(*command).seq, 0);
}

// The decoders' warnings reach the log: an object count that differs from the objects decoded.
TEST_F(LinkTest, DecoderWarningsAreLogged) {
  DeviceSocket device(server_->localPort());
  device.Send(Frame({.seq = 3, .source = kD1, .target = kCentre, .command = 2, .type = 25, .count = 3,
                     .data = {3, 1, 3, 1, 3, 1}}));
  auto answer = device.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(testing::AnswerOf(*answer), (Answer{3, protocol::CommandConfirm, 25}));
  EXPECT_TRUE(logged("WARN 信息对象数目不匹配, 数据单元中的数据项数量为 3 项, 实际解析结果为 1 项"));
}

// A connection remembers at most 64 source addresses: beyond them the one heard longest ago is forgotten
// with a warning, and commands still reach the devices heard recently.
TEST_F(LinkTest, HeardAddressesAreCappedForgettingTheLeastRecent) {
  model::Command inspect{.Name = "查岗命令"};
  inspect.Params[inspect.Name] = *base::json::Parse("{}");
  auto other = [](uint8_t i) { return std::vector<uint8_t>{0x30, 0, 0, 0, 0, i}; };
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> sources;  // in the order heard
    std::string device;                         // the configured device a command is sent to
    std::string error;                          // of the command; empty: it is sent
    std::string forgotten;                      // the address the warning names
  };
  std::vector<Case> cases = {
      {"the first heard is forgotten", {kD1}, "d1", "未找到设备的连接信息", "10000000000A"},
      {"heard again, it stays", {testing::kD2}, "d2", "", "300000000000"},
  };
  for (uint8_t i = 0; i < 63; ++i) cases[0].sources.push_back(other(i));
  cases[0].sources.push_back(other(63));  // the 65th address
  for (uint8_t i = 0; i < 63; ++i) cases[1].sources.push_back(other(i));
  cases[1].sources.push_back(testing::kD2);
  cases[1].sources.push_back(other(63));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSocket device(server_->localPort());
    const std::string peer = Peer(device.fd());
    for (size_t i = 0; i < c.sources.size(); ++i) {
      device.Send(StateFrame(static_cast<uint16_t>(i), c.sources[i]));
      ASSERT_TRUE(device.ReadFrame().has_value()) << i;
    }
    const std::string warning = fmt::format(
        "WARN 接收数据: 客户端={}. 收到的设备地址超过 64 个, 不再记录最久未收到数据的地址 {}", peer, c.forgotten);
    EXPECT_TRUE(logged(warning));
    EXPECT_EQ(count(warning), 1u);
    EXPECT_EQ(server_->sendCommand(base::Context(), "s1", "m1", c.device, inspect).message(), c.error);
  }
}

TEST_F(LinkTest, AFullBufferWithoutAFrameEndsTheConnection) {
  DeviceSocket device(server_->localPort());
  const std::string peer = Peer(device.fd());
  device.Send(Cat({{'@', '@'}, std::vector<uint8_t>(protocol::kReceiveBufferSize - 2, 0)}));
  EXPECT_TRUE(device.ReadsEndOfStream());
  EXPECT_TRUE(logged(fmt::format("ERROR 接收数据: 客户端={}. 从客户端读取数据异常", peer)));
  EXPECT_TRUE(logged(fmt::format("ERROR 接收数据: 客户端={}. 与客户端的连接已断开", peer)));
  EXPECT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 0; }));
}

TEST_F(LinkTest, ADeviceClosingTheStreamIsForgottenOnce) {
  DeviceSocket device(server_->localPort());
  const std::string peer = Peer(device.fd());
  device.Send(StateFrame(1));
  ASSERT_TRUE(device.ReadFrame().has_value());
  EXPECT_EQ(server_->clientCount(), 1u);
  device.Close();
  ASSERT_TRUE(logged(fmt::format("WARN 客户端连接: 客户端 '{}' 断开连接", peer)));
  EXPECT_TRUE(logged(fmt::format("ERROR 接收数据: 客户端={}. 与客户端的连接已断开", peer)));
  EXPECT_EQ(server_->clientCount(), 0u);
  observer_.Read<int>([&] {
    EXPECT_EQ(recorder_->Count(fmt::format("WARN 客户端连接: 客户端 '{}' 断开连接", peer)), 1u);
    EXPECT_EQ(recorder_->CountPrefix("ERROR 接收数据: 客户端=" + peer + ". 从客户端读取数据异常"), 0u);
    EXPECT_EQ(recorder_->CountPrefix("WARN 关闭与客户端"), 0u);
    EXPECT_EQ(recorder_->CountPrefix("WARN 接收数据: 客户端=" + peer + ". 关闭与客户端的连接失败"), 0u);
    return 0;
  });
}

TEST_F(LinkTest, SerialNumbersCountPerConnectionAndWrap) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  auto client = NewClient("c1", std::move(b), NewClientEnv(base::Context(), app_, devices_, *loop_, {}));
  std::vector<uint16_t> first;
  for (int i = 0; i < 3; ++i) first.push_back(client->nextSeq());
  EXPECT_EQ(first, (std::vector<uint16_t>{0, 1, 2}));
  for (int i = 3; i < 65536; ++i) client->nextSeq();
  EXPECT_EQ(client->nextSeq(), 0);
  EXPECT_EQ(client->nextSeq(), 1);
}

// A mapping pool with room for one job and a broker that does not answer: the connection stops reading
// instead of dropping work, and every frame is published once the broker answers.
class BackPressureTest : public LinkTest {
 protected:
  EventLoopOptions loopOptions() override { return {.ioThreads = 1, .workerThreads = 1, .queueCapacity = 1}; }
};

TEST_F(BackPressureTest, NothingIsDroppedWhenTheMappingFallsBehind) {
  app_.CloseGate();
  DeviceSocket device(server_->localPort());
  constexpr uint16_t kFrames = 50;
  device.Send(testing::StateBurst(0, kFrames));
  // A frame is answered once its mapping job is accepted into the queue, before it is mapped: the first
  // one is answered while the broker hangs. The others wait for room in the queue.
  auto first = device.ReadFrame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(testing::AnswerOf(*first).seq, 0);
  app_.OpenGate();
  for (uint16_t i = 1; i < kFrames; ++i) {
    auto answer = device.ReadFrame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(testing::AnswerOf(*answer).seq, i);
  }
  EXPECT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == kFrames; }));
}

}  // namespace
}  // namespace service
