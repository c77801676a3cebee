#include "internal/service/server.h"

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

}  // namespace
}  // namespace service
