#include "internal/service/server.h"

#include <dirent.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "pkg/base/json.h"

#include "internal/service/client_test_fixture.h"

namespace service {
namespace {

using testing::DeviceSocket;
using testing::kD1;
using testing::kD2;
using testing::StateFrame;

model::Command Inspect() {
  model::Command c{.Name = "查岗命令"};
  c.Params[c.Name] = *base::json::Parse("{}");  // the inspection takes no parameters
  return c;
}

using ServerTest = testing::LinkTest;

TEST_F(ServerTest, CommandsFailBeforeTheyReachAConnection) {
  auto server2 = startServer(0, 2);  // command frames of major version 2 cannot be built
  ASSERT_NE(server2, nullptr);
  DeviceSocket heard(server2->localPort());
  heard.Send(StateFrame(1));
  ASSERT_TRUE(heard.ReadFrame().has_value());
  DeviceSocket silent(server_->localPort());  // connected, but has sent nothing yet
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 1; }));
  model::Command unnamed = Inspect();
  unnamed.Params.clear();
  struct Case {
    std::string name;
    TcpServer* server;
    std::string table, device;
    model::Command command;
    std::string error;
  };
  std::vector<Case> cases = {
      {"unknown device", server_.get(), "m1", "d9", Inspect(), "未找到设备的配置信息"},
      {"table mismatch", server_.get(), "m2", "d1", Inspect(),
       "设备当前属于设备表 'm1' 与指令中的设备表 'm2' 不匹配, 请确保调整设备后重启驱动"},
      {"command missing from its params", server_.get(), "m1", "d1", unnamed, "未找到指令的配置信息"},
      {"device connected but not heard", server_.get(), "m1", "d1", Inspect(), "未找到设备的连接信息"},
      {"frame cannot be built", server2.get(), "m1", "d1", Inspect(),
       "构建请求报文失败, 无效的主版本号 2, 主版本号必须为 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = c.server->sendCommand(base::Context(), "sn", c.table, c.device, c.command);
    EXPECT_EQ(st.message(), c.error);
  }
  server2->stop();
}

TEST_F(ServerTest, CommandsGoToTheConnectionThatHeardTheDeviceNumberedPerConnection) {
  DeviceSocket one(server_->localPort()), two(server_->localPort());
  one.Send(StateFrame(1, kD1));
  two.Send(StateFrame(1, kD2));
  ASSERT_TRUE(one.ReadFrame().has_value());
  ASSERT_TRUE(two.ReadFrame().has_value());
  struct Case {
    std::string device;
    DeviceSocket* socket;
    uint16_t seq;
    std::vector<uint8_t> target;
  };
  std::vector<Case> cases = {{"d1", &one, 0, kD1}, {"d1", &one, 1, kD1}, {"d2", &two, 0, kD2}, {"d1", &one, 2, kD1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " " + std::to_string(c.seq));
    ASSERT_TRUE(server_->sendCommand(base::Context(), "sn", "m1", c.device, Inspect()).ok());
    auto frame = c.socket->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(testing::AnswerOf(*frame).seq, c.seq);
    EXPECT_EQ(std::vector<uint8_t>(frame->begin() + 18, frame->begin() + 24), c.target);
    EXPECT_EQ(std::vector<uint8_t>(frame->begin() + 12, frame->begin() + 18), testing::kCentre);
  }
  one.Close();
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 1; }));
  EXPECT_EQ(server_->sendCommand(base::Context(), "sn", "m1", "d1", Inspect()).message(), "未找到设备的连接信息");
}

TEST_F(ServerTest, APortInUseIsRefused) {
  auto again = NewServer(server_->localPort(), std::span<const uint8_t, 6>(testing::kCentre.data(), 6), 1, 0, app_,
                         devices_, *loop_);
  EXPECT_EQ(again->start(base::Context()).message(), fmt::format("端口 {} 已被占用", server_->localPort()));
}

TEST_F(ServerTest, ConnectionsOutliveAStoppedServerAndANewOneTakesThePort) {
  DeviceSocket old(server_->localPort());
  old.Send(StateFrame(1));
  ASSERT_TRUE(old.ReadFrame().has_value());
  const uint16_t port = server_->localPort();
  server_->stop();
  server_->stop();  // again: nothing
  EXPECT_EQ(count("INFO tcp 服务已停止"), 1u);

  auto next = startServer(port, 1);
  ASSERT_NE(next, nullptr);
  DeviceSocket fresh(port);
  fresh.Send(StateFrame(2, kD2));
  auto answer = fresh.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(testing::AnswerOf(*answer).seq, 2);

  const size_t before = points();
  old.Send(StateFrame(3));  // the old connection still answers and publishes
  answer = old.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(testing::AnswerOf(*answer).seq, 3);
  EXPECT_TRUE(observer_.WaitUntil([&] { return app_.points().size() >= before + 1; }));
  // The new server has not heard d1; the old one still routes to it.
  EXPECT_EQ(next->sendCommand(base::Context(), "sn", "m1", "d1", Inspect()).message(), "未找到设备的连接信息");
  EXPECT_TRUE(server_->sendCommand(base::Context(), "sn", "m1", "d1", Inspect()).ok());
  EXPECT_TRUE(old.ReadFrame().has_value());
  old.Close();
  EXPECT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 0; }));
  EXPECT_EQ(next->clientCount(), 1u);
  next->stop();
}


// The registry of a later start: d1's tag is now "alarm", d2 is gone, d3 (200000000003) is new.
std::shared_ptr<const BuiltinDevices> LaterRegistry() {
  auto devices = NewBuiltinDevices();
  devices->AddDevice(base::Context(),
                     testing::DeviceWith("m1", "d1", "10000000000a", {testing::TagOf("alarm", 1, 1, 1, "fire")}));
  devices->AddDevice(base::Context(),
                     testing::DeviceWith("m1", "d3", "200000000003", {testing::TagOf("fire", 1, 1, 1, "fire")}));
  return devices;
}

TEST_F(ServerTest, AConfigureReachesConnectionsAlreadyOpen) {
  DeviceSocket one(server_->localPort()), two(server_->localPort());
  one.Send(StateFrame(1, kD1));
  two.Send(StateFrame(1, kD2));
  ASSERT_TRUE(one.ReadFrame().has_value());
  ASSERT_TRUE(two.ReadFrame().has_value());
  ASSERT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == 1; }));  // d2 has no tag for system 1/1
  const uint16_t port = server_->localPort();

  const std::vector<uint8_t> centre = {0, 0, 0, 0, 0, 2};
  server_->configure({0, 0, 0, 0, 0, 2}, 1, 3, LaterRegistry());
  EXPECT_EQ(server_->localPort(), port);
  EXPECT_TRUE(server_->listening());

  // d1's next frame maps onto the new tag; d2, no longer configured, is an unknown address: answered and
  // logged, not published.
  one.Send(StateFrame(2, kD1));
  ASSERT_TRUE(one.ReadFrame().has_value());
  ASSERT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == 2; }));
  EXPECT_EQ(observer_.Read<std::string>([&] { return app_.points().back().Fields.at(0).Tag.ID; }), "alarm");
  two.Send(StateFrame(2, kD2));
  ASSERT_TRUE(two.ReadFrame().has_value());
  EXPECT_TRUE(observer_.WaitUntil(
      [&] { return recorder_->CountPrefix("WARN 发送建筑消防设施系统数据: 设备地址=200000000000") == 1; }));
  EXPECT_EQ(points(), 2u);

  // Commands: the registry and the frame settings are the new ones, the connection the old one.
  EXPECT_EQ(server_->sendCommand(base::Context(), "sn", "m1", "d2", Inspect()).message(), "未找到设备的配置信息");
  ASSERT_TRUE(server_->sendCommand(base::Context(), "sn", "m1", "d1", Inspect()).ok());
  auto frame = one.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::vector<uint8_t>(frame->begin() + 12, frame->begin() + 18), centre);
  EXPECT_EQ((*frame)[5], 3);  // the sub version
}

TEST_F(ServerTest, CommandsGoToTheConnectionThatHeardTheDeviceLast) {
  // Two connections from d1, as after a reconnection whose old socket is still open (half-open): each
  // command goes to the one whose frame came last.
  DeviceSocket older(server_->localPort()), newer(server_->localPort());
  struct Case {
    std::string name;
    DeviceSocket* speaks;  // sends a frame from d1 before the command, and reads its answer
    DeviceSocket* gets;    // reads the command
  };
  const Case cases[] = {
      {"older heard first", &older, &older},
      {"newer heard since", &newer, &newer},
      {"older silent: still the newer", nullptr, &newer},
      {"older heard again", &older, &older},
  };
  uint16_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.speaks != nullptr) {
      c.speaks->Send(StateFrame(++seq, kD1));
      auto answer = c.speaks->ReadFrame();
      ASSERT_TRUE(answer.has_value());
      ASSERT_EQ(testing::AnswerOf(*answer).seq, seq);
    }
    ASSERT_TRUE(server_->sendCommand(base::Context(), "sn", "m1", "d1", Inspect()).ok());
    auto command = c.gets->ReadFrame();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ((*command)[26], 1);  // a control command, not an answer
  }
  // Nothing was left for the other one: the next frame each reads is the answer to its own next frame.
  for (DeviceSocket* s : {&older, &newer}) {
    s->Send(StateFrame(++seq, kD1));
    auto answer = s->ReadFrame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(testing::AnswerOf(*answer).seq, seq);
  }
}

// The port of a socket address of either family.
uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The descriptor of this process's end of the connection that `peer` opened to local port `port`: the
// server's socket (the listener is dual stack, so its address may be IPv6); -1 when there is none.
int AcceptedSocket(uint16_t port, int peer) {
  sockaddr_storage from{};
  socklen_t n = sizeof(from);
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&from), &n);
  int found = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) {
    const int fd = std::atoi(e->d_name);
    sockaddr_storage local{}, remote{};
    socklen_t ln = sizeof(local), rn = sizeof(remote);
    if (fd == peer || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ln) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rn) != 0) {
      continue;
    }
    if (PortOf(local) == port && PortOf(remote) == PortOf(from)) found = fd;
  }
  if (dir != nullptr) ::closedir(dir);
  return found;
}

TEST_F(ServerTest, DeviceSocketsProbeASilentPeer) {
  DeviceSocket dev(server_->localPort());
  dev.Send(StateFrame(1, kD1));
  ASSERT_TRUE(dev.ReadFrame().has_value());
  const int fd = AcceptedSocket(server_->localPort(), dev.fd());
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    int v = -1;
    socklen_t n = sizeof(v);
    ::getsockopt(fd, level, name, &v, &n);
    return v;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 5);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 110000);
}

}  // namespace
}  // namespace service
