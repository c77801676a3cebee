// What the server does not let connections do: stay silent for ever, outnumber the descriptors, and take
// a configured address from another host unnoticed.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "internal/service/address_peers.h"
#include "internal/service/client_test_fixture.h"
#include "internal/service/server.h"

namespace service {
namespace {

using testing::DeviceSocket;
using testing::Heartbeat;
using testing::kD1;
using testing::StateFrame;

class LimitsTest : public testing::LinkTest {
 protected:
  std::shared_ptr<TcpServer> serverWith(ConnectionLimits limits) {
    auto s = NewServer(0, std::span<const uint8_t, 6>(testing::kCentre.data(), 6), 1, 0, app_, devices_, *loop_, limits);
    EXPECT_TRUE(s->start(base::Context()).ok());
    return s;
  }
  size_t countPrefix(const std::string& prefix) {
    return observer_.Read<size_t>([&] { return recorder_->CountPrefix(prefix); });
  }
};

TEST_F(LimitsTest, SilentConnectionsAreClosedAfterTheTimeoutAndHeardOnesStay) {
  auto server = serverWith({.firstFrameTimeout = std::chrono::milliseconds(300)});
  DeviceSocket heard(server->localPort()), silent(server->localPort()), partial(server->localPort());
  heard.Send(Heartbeat(1));
  ASSERT_TRUE(heard.ReadFrame().has_value());
  std::vector<uint8_t> start = StateFrame(1);
  start.resize(10);  // the start of a frame that never completes
  partial.Send(start);
  EXPECT_TRUE(silent.ReadsEndOfStream());
  EXPECT_TRUE(partial.ReadsEndOfStream());
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return server->clientCount() == 1; }));
  // Well past the timeout, the connection that identified itself is still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  heard.Send(StateFrame(2));
  EXPECT_TRUE(heard.ReadFrame().has_value());
  EXPECT_EQ(server->clientCount(), 1u);
  // Logged per sweep with a count, never per connection: one line for both, or one each in two sweeps.
  const size_t lines = countPrefix("WARN 客户端连接: 关闭 ");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
  server->stop();
}

TEST_F(LimitsTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndCounted) {
  auto server = serverWith({.firstFrameTimeout = std::chrono::seconds(1), .maxConnections = 2});
  DeviceSocket a(server->localPort()), b(server->localPort());
  a.Send(Heartbeat(1));
  b.Send(Heartbeat(1));
  ASSERT_TRUE(a.ReadFrame().has_value());
  ASSERT_TRUE(b.ReadFrame().has_value());
  DeviceSocket c(server->localPort()), d(server->localPort());
  EXPECT_TRUE(c.ReadsEndOfStream());
  EXPECT_TRUE(d.ReadsEndOfStream());
  EXPECT_EQ(server->clientCount(), 2u);
  EXPECT_TRUE(logged("WARN 接受连接: 客户端连接数已达上限 2, 拒绝了 2 个新的客户端连接"));
  // A place freed is a place taken again.
  a.Close();
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return server->clientCount() == 1; }));
  DeviceSocket e(server->localPort());
  e.Send(Heartbeat(1));
  EXPECT_TRUE(e.ReadFrame().has_value());
  server->stop();
}

TEST(DefaultMaxConnectionsTest, LeavesDescriptorsForTheProcesssOwnLinks) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t got = DefaultMaxConnections();
  EXPECT_LT(got, static_cast<size_t>(limit.rlim_cur));
  EXPECT_GE(got, static_cast<size_t>(limit.rlim_cur) / 2);
}

TEST(AddressPeersTest, AnAddressMovingToAnotherHostIsReportedOnce) {
  AddressPeers peers;
  struct Step {
    std::string address, ip;
    std::optional<std::string> before;
  };
  const std::vector<Step> steps = {
      {"10000000000A", "10.0.0.1", std::nullopt},  // first heard
      {"10000000000A", "10.0.0.1", std::nullopt},  // the same host again (a new port, a reconnection)
      {"200000000000", "10.0.0.2", std::nullopt},  // another address, another host
      {"10000000000A", "10.0.0.2", "10.0.0.1"},    // claimed by a second host
      {"10000000000A", "10.0.0.2", std::nullopt},  // it stays there
      {"10000000000A", "10.0.0.1", "10.0.0.2"},    // and back
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peers.heard(steps[i].address, steps[i].ip), steps[i].before);
  }
  EXPECT_EQ(PeerIP("1.2.3.4:26875"), "1.2.3.4");
  EXPECT_EQ(PeerIP("[::1]:26875"), "[::1]");
}

// A socket connected from another loopback address, as a second host would be.
bool ConnectFrom(DeviceSocket& s, const char* ip, uint16_t port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &from.sin_addr);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  return s.Connect(port);
}

TEST_F(LimitsTest, AConfiguredAddressHeardFromASecondHostIsWarnedOnce) {
  const std::string warning = "设备地址 10000000000a 此前由主机 127.0.0.1 发送, 现由另一主机 127.0.0.2 发送";
  DeviceSocket first(server_->localPort());
  first.Send(StateFrame(1, kD1));
  ASSERT_TRUE(first.ReadFrame().has_value());
  DeviceSocket again(server_->localPort());  // the same host on a new connection: nothing to say
  again.Send(StateFrame(2, kD1));
  ASSERT_TRUE(again.ReadFrame().has_value());
  DeviceSocket second, third;
  ASSERT_TRUE(ConnectFrom(second, "127.0.0.2", server_->localPort()));
  second.Send(StateFrame(3, kD1));
  ASSERT_TRUE(second.ReadFrame().has_value());
  ASSERT_TRUE(ConnectFrom(third, "127.0.0.2", server_->localPort()));
  third.Send(StateFrame(4, kD1));
  ASSERT_TRUE(third.ReadFrame().has_value());
  auto warned = [&] {
    return observer_.Read<size_t>([&] {
      size_t n = 0;
      for (const auto& l : recorder_->lines()) n += l.find(warning) != std::string::npos;
      return n;
    });
  };
  EXPECT_EQ(warned(), 1u);
}

}  // namespace
}  // namespace service
