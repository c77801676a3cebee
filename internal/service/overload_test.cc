// The device link under devices that do not read their answers or flood it with frames: every queue is
// bounded and one device cannot hold up the others.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/service/client_test_fixture.h"
#include "pkg/base/json.h"
#include "test/fakes/slow_build.h"

namespace service {
namespace {

using testing::AnswerOf;
using testing::DeviceSocket;
using testing::Heartbeat;
using testing::StateFrame;

// Sends heartbeats from `fd` without ever reading, until the server stops taking them (the socket stays
// unwritable for a quiet period) or `capBytes` are sent. Returns the number of frames sent.
size_t FloodWithoutReading(int fd, size_t capBytes) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> batch;
  constexpr size_t kBatch = 64;
  for (size_t i = 0; i < kBatch; ++i) {
    auto f = Heartbeat(static_cast<uint16_t>(i));
    batch.insert(batch.end(), f.begin(), f.end());
  }
  const size_t frameSize = batch.size() / kBatch;
  size_t sent = 0;
  for (size_t off = 0; sent < capBytes;) {
    ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      off = (off + static_cast<size_t>(n)) % batch.size();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, 300) == 0) break;  // the server has stopped reading
  }
  // A frame cut by the cap or the pause is completed, so that every frame sent can be answered.
  if (size_t tail = sent % frameSize; tail != 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const size_t off = sent % batch.size();
    ::send(fd, batch.data() + off, frameSize - tail, MSG_NOSIGNAL);
    sent += frameSize - tail;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return sent / frameSize;
}

// A device socket with small socket buffers (a device that reads slowly or not at all, and whose writes
// show at once when the server stops reading), connected.
void ConnectWithSmallBuffers(DeviceSocket& device, uint16_t port) {
  int size = 4096;
  ::setsockopt(device.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(device.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  ASSERT_TRUE(device.Connect(port));
}

constexpr size_t kFloodCap = 1 << 20;  // several times what the socket buffers of both ends hold

class OutboxTest : public testing::LinkTest {
 protected:
  EventLoopOptions loopOptions() override {
    return {.ioThreads = 1,
            .workerThreads = 1,
            .queueCapacity = 64,
            .outbox = {.highBytes = 2048, .highFrames = 32, .lowBytes = 512, .lowFrames = 8, .hardBytes = 8192,
                       .hardFrames = 128}};
  }
};

// A device that keeps sending and never reads: once its answers pass the high-water mark the server
// stops reading it (the device's writes block) instead of queuing answers without limit; when the device
// reads again, every frame it sent is answered.
TEST_F(OutboxTest, ADeviceThatDoesNotReadStopsBeingRead) {
  DeviceSocket device;
  ConnectWithSmallBuffers(device, server_->localPort());
  const size_t sent = FloodWithoutReading(device.fd(), kFloodCap);
  ASSERT_LT(sent * Heartbeat(0).size(), kFloodCap) << "the server kept reading";
  for (size_t i = 0; i < sent; ++i) {
    auto answer = device.ReadFrame();
    ASSERT_TRUE(answer.has_value()) << "answer " << i << " of " << sent;
    EXPECT_EQ(AnswerOf(*answer).seq, static_cast<uint16_t>(i % 64));
  }
}

// Commands queued for a device that does not read pass the hard limit: the connection is closed with one
// log line instead of holding them for ever.
TEST_F(OutboxTest, FramesBeyondTheHardLimitCloseTheConnectionOnce) {
  DeviceSocket device;
  ConnectWithSmallBuffers(device, server_->localPort());
  const std::string peer = Peer(device.fd());
  ASSERT_LT(FloodWithoutReading(device.fd(), kFloodCap) * Heartbeat(0).size(), kFloodCap);
  model::Command inspect{.Name = "查岗命令"};
  inspect.Params[inspect.Name] = *base::json::Parse("{}");
  // Until the connection closes: the flood may have stopped before the answers backed up (a loaded
  // machine), and then the first commands only fill the socket buffers; on a machine loaded enough that
  // the server has not yet read the device's first frame, the first commands find no connection for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * fakes::kSlowBuild);
  while (server_->clientCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    (void)server_->sendCommand(base::Context(), "s1", "m1", "d1", inspect);
  }
  const std::string line = fmt::format("ERROR 发送数据: 客户端={}. 待发送数据超过上限 (128 个数据包或 8192 字节), 关闭连接", peer);
  EXPECT_TRUE(logged(line));
  EXPECT_TRUE(device.ReadsEndOfStream());
  EXPECT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 0; }));
  EXPECT_EQ(count(line), 1u);
}

// A device with a backlog of answers resets its connection: the failed write drops the whole backlog
// with one summary line, not one line per frame.
TEST_F(OutboxTest, AFailedWriteDropsTheBacklogWithOneLine) {
  DeviceSocket device;
  ConnectWithSmallBuffers(device, server_->localPort());
  const std::string peer = Peer(device.fd());
  ASSERT_LT(FloodWithoutReading(device.fd(), kFloodCap) * Heartbeat(0).size(), kFloodCap);
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(device.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  device.Close();
  EXPECT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 0; }));
  const std::string summary = fmt::format("ERROR 发送数据: 向客户端 '{}' 发送数据失败, 丢弃 ", peer);
  EXPECT_TRUE(observer_.WaitUntil([&] { return recorder_->CountPrefix(summary) == 1; }));
  observer_.Read<int>([&] {
    EXPECT_EQ(recorder_->CountPrefix(summary), 1u);
    EXPECT_EQ(recorder_->CountPrefix(fmt::format("ERROR 接收数据: 客户端={}. 向客户端发送响应数据包失败", peer)), 0u);
    return 0;
  });
}

// One mapping worker, a broker that hangs, room for 8 jobs and a share of 2 per connection.
class FairShareTest : public testing::LinkTest {
 protected:
  EventLoopOptions loopOptions() override {
    return {.ioThreads = 1, .workerThreads = 1, .queueCapacity = 8, .connectionShare = 2};
  }
};

// A flooding device uses up its own share of the mapping queue and pauses; another device's frames are
// still accepted and answered while the broker hangs, and everything is published once it answers.
TEST_F(FairShareTest, AFloodingDeviceDoesNotStallTheOthers) {
  app_.CloseGate();
  DeviceSocket flooder(server_->localPort());
  constexpr uint16_t kFlood = 50;
  flooder.Send(testing::StateBurst(0, kFlood));
  ASSERT_TRUE(flooder.ReadFrame().has_value());  // its first frames are accepted, then it pauses

  DeviceSocket other(server_->localPort());
  other.Send(testing::StateBurst(1000, 2));
  for (uint16_t seq : {1000, 1001}) {
    auto answer = other.ReadFrame();
    ASSERT_TRUE(answer.has_value()) << seq << " waits behind the flooding device";
    EXPECT_EQ(AnswerOf(*answer).seq, seq);
  }
  app_.OpenGate();
  EXPECT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == kFlood + 2; }));
}

// A frame keeps its place in its connection's share until its publishes have completed, not only while it
// is mapped: with the broker holding every publish (the mapping itself done at once), a flooding device
// has exactly its share of frames taken, and the rest once those publishes complete.
TEST_F(FairShareTest, AFrameHoldsItsShareUntilItsPublishesComplete) {
  app_.HoldDeliveries();
  DeviceSocket flooder(server_->localPort());
  constexpr uint16_t kFlood = 50;
  flooder.Send(testing::StateBurst(0, kFlood));
  for (uint16_t seq : {0, 1}) {
    auto answer = flooder.ReadFrame();
    ASSERT_TRUE(answer.has_value()) << seq;
    EXPECT_EQ(AnswerOf(*answer).seq, seq);
  }
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return app_.HeldDeliveries() == 2; }));
  EXPECT_TRUE(testing::Silent(flooder.fd(), std::chrono::milliseconds(200))) << "a frame beyond the share was taken";
  EXPECT_EQ(app_.HeldDeliveries(), 2u);
  app_.ReleaseDeliveries();
  for (uint16_t seq = 2; seq < kFlood; ++seq) {
    auto answer = flooder.ReadFrame();
    ASSERT_TRUE(answer.has_value()) << seq;
    EXPECT_EQ(AnswerOf(*answer).seq, seq);
  }
  EXPECT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == kFlood; }));
}

// A frame rate of 200 a second in bursts of 20, low enough for a device to pass it visibly.
class FrameRateTest : public testing::LinkTest {
 protected:
  EventLoopOptions loopOptions() override {
    return {.ioThreads = 1, .workerThreads = 1, .queueCapacity = 1024, .connectionShare = 1024, .frameRate = 200,
            .frameBurst = 20};
  }
};

// A device sending far faster than the frame rate is slowed to it: TCP holds its frames back and every
// one is answered and published in the end; a device connecting meanwhile is answered before the flood is
// through; the slowing is logged once.
TEST_F(FrameRateTest, ADeviceAboveTheFrameRateIsSlowedAndTheOthersAreNot) {
  DeviceSocket flooder(server_->localPort());
  const std::string peer = Peer(flooder.fd());
  constexpr uint16_t kFlood = 200, kBurst = 20;
  const auto start = std::chrono::steady_clock::now();
  flooder.Send(testing::StateBurst(0, kFlood));
  for (uint16_t seq = 0; seq < kBurst; ++seq) ASSERT_TRUE(flooder.ReadFrame().has_value()) << seq;

  DeviceSocket other(server_->localPort());
  other.Send(testing::StateBurst(1000, 1));
  auto answer = other.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerOf(*answer).seq, 1000);
  int waiting = 0;  // bytes of the flooder's answers already there
  ::ioctl(flooder.fd(), FIONREAD, &waiting);
  EXPECT_LT(static_cast<size_t>(waiting), (kFlood - kBurst) * answer->size()) << "the other device waited for the flood";

  for (uint16_t seq = kBurst; seq < kFlood; ++seq) {
    auto a = flooder.ReadFrame();
    ASSERT_TRUE(a.has_value()) << seq;
    EXPECT_EQ(AnswerOf(*a).seq, seq);
  }
  // The frames beyond the burst came at the rate at most.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds((kFlood - kBurst) * 1000 / 200));
  EXPECT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == kFlood + 1u; }));
  EXPECT_EQ(count(fmt::format("WARN 接收数据: 客户端={}. 数据包超过每秒 200 个, 放慢接收", peer)), 1u);
}

// One mapping worker and room for 8 queued jobs: a routine device keeps the queue full.
class FireFirstTest : public testing::LinkTest {
 protected:
  EventLoopOptions loopOptions() override {
    return {.ioThreads = 1, .workerThreads = 1, .queueCapacity = 8, .connectionShare = 32};
  }
};

// A routine system state frame (system 1/0, no fire flag) from device d2.
std::vector<uint8_t> RoutineFrame(uint16_t seq) {
  return protocol::testing_frames::Frame({.seq = seq, .source = testing::kD2, .target = testing::kCentre, .command = 2,
                                          .type = 1, .count = 1, .data = {1, 0, 0x01, 0x00, 5, 4, 3, 15, 12, 26}});
}

// While routine frames fill the mapping queue, a fire alarm from another device is still accepted,
// answered and mapped ahead of every routine frame queued before it, and its point is written urgent for
// the transport to send ahead too; nothing is dropped, and the routine device's own frames keep their order.
TEST_F(FireFirstTest, AFireAlarmIsMappedAheadOfQueuedRoutineFrames) {
  app_.CloseGate();
  DeviceSocket routine(server_->localPort());
  constexpr uint16_t kRoutine = 12;  // one mapping, eight queued, the rest waiting in the connection
  std::vector<uint8_t> burst;
  for (uint16_t seq = 0; seq < kRoutine; ++seq) {
    auto f = RoutineFrame(seq);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  routine.Send(burst);
  for (uint16_t seq = 0; seq < 9; ++seq) ASSERT_TRUE(routine.ReadFrame().has_value()) << seq;

  DeviceSocket fire(server_->localPort());
  fire.Send(StateFrame(500));
  auto answer = fire.ReadFrame();
  ASSERT_TRUE(answer.has_value()) << "a full queue kept the fire alarm out";
  EXPECT_EQ(AnswerOf(*answer).seq, 500);

  app_.OpenGate();
  ASSERT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == kRoutine + 1u; }));
  const std::vector<std::string> order = observer_.Read<std::vector<std::string>>([&] {
    std::vector<std::string> ids;
    for (const auto& p : app_.points()) ids.push_back(p.ID);
    return ids;
  });
  std::vector<std::string> want(kRoutine + 1, "d2");
  want[1] = "d1";  // behind the routine frame already being mapped, ahead of the eight queued
  EXPECT_EQ(order, want);
  std::vector<bool> urgent(kRoutine + 1, false);
  urgent[1] = true;
  EXPECT_EQ(observer_.Read<std::vector<bool>>([&] { return app_.urgent(); }), urgent);
}

}  // namespace
}  // namespace service
