// The driver object over real loopback sockets: start, restart and refused starts, commands reaching a
// device's connection and reported back, the refused operations.
#include "internal/service/driver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/client_test_fixture.h"
#include "test/fakes/free_port.h"
#include "internal/service/server.h"

namespace service {
namespace {

using testing::DeviceSocket;
using testing::kD1;
using testing::StateFrame;
using ::testing::StartsWith;

// An App that records device log lines and command logs; RunLog throws when told to.
class ReportingApp final : public fakes::NullApp {
 public:
  void LogInfo(const std::string& t, const std::string& d, const entity::Any& m) override { add("info", t, d, m); }
  void LogError(const std::string& t, const std::string& d, const entity::Any& m) override { add("error", t, d, m); }
  base::Status RunLog(const base::Context&, const entity::Log& log) override {
    if (throwOnRunLog) throw std::runtime_error("log store exploded");
    std::lock_guard lock(mu_);
    logs_.push_back(log);
    return base::Status();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<entity::Log> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  bool throwOnRunLog = false;

 private:
  void add(const char* level, const std::string& t, const std::string& d, const entity::Any& m) {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {} {} {}", level, t, d, entity::ToString(m)));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<entity::Log> logs_;
};

// A configuration with model m1 holding device d1 (address 10000000000a, one fire tag) and `settings`.
std::string Instance(const std::string& settings = R"({"address":"000000000001"})") {
  return R"({"id":"i1","device":{"settings":)" + settings + R"(},
    "tables":[{"id":"m1","devices":[{"id":"d1","device":{"settings":{"deviceAddress":"10000000000a"},
      "tags":[{"id":"fire","dataUnitType":1,"systemType":1,"systemAddress":1,"buildingSystemState":"fire"}]}}]}]})";
}

const char kInspect[] = R"({"name":"查岗命令","params":{"查岗命令":{}}})";

class DriverTest : public testing::LinkTest {
 protected:
  std::unique_ptr<FireFightingDriver> NewDriverOn(uint16_t port) {
    return std::make_unique<FireFightingDriver>(port, loop_.get());
  }
  entity::Command Cmd(std::string device, std::string command = kInspect) {
    return entity::Command{"m1", std::move(device), "sn-1", std::move(command)};
  }
  ReportingApp reporting_;
};

TEST_F(DriverTest, RefusedOperations) {
  auto d = NewDriverOn(0);
  base::Context ctx;
  EXPECT_EQ(d->BatchRun(ctx, reporting_, {"m1", {"d1"}}).error().message(), "不支持批量执行指令");
  EXPECT_EQ(d->WriteTag(ctx, reporting_, Cmd("d1")).error().message(), "不支持数据点写入");
  EXPECT_EQ(d->Debug(ctx, reporting_, "x").error().message(), "不支持 debug");
  EXPECT_EQ(d->HttpProxy(ctx, reporting_, "GET", {}, "").error().message(), "不支持 http proxy 功能");
  EXPECT_TRUE(d->Schema(ctx, reporting_).has_value());
  EXPECT_TRUE(d->Stop(ctx, reporting_).ok());  // before any Start: nothing to stop
  // A Run before any Start fails with an error and is reported like any failed command.
  auto r = d->Run(ctx, reporting_, Cmd("d1"));
  ASSERT_FALSE(r);
  ASSERT_EQ(reporting_.logs().size(), 1u);
  EXPECT_EQ(reporting_.logs()[0].Status, "Failure");
}

TEST_F(DriverTest, CommandsReachTheDeviceAndAreReported) {
  auto d = NewDriverOn(0);
  ASSERT_TRUE(d->Start(base::Context(), reporting_, Instance(R"({"address":"000000000001","majorVersion":257})")).ok());
  const uint16_t port = d->server()->localPort();
  DeviceSocket dev(port);
  dev.Send(StateFrame(1, kD1));
  ASSERT_TRUE(dev.ReadFrame().has_value());

  for (uint16_t seq : {0, 1}) {
    auto r = d->Run(base::Context(), reporting_, Cmd("d1"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_nil());
    auto frame = dev.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(testing::AnswerOf(*frame).seq, seq);
    EXPECT_EQ((*frame)[4], 1);  // major version 257 keeps its low 8 bits
    EXPECT_EQ((*frame)[5], 0);  // no sub version: 0
  }
  EXPECT_THAT(reporting_.lines(), ::testing::Contains("info m1 d1 指令执行成功, 指令结果 <nil>"));
  ASSERT_EQ(reporting_.logs().size(), 2u);
  EXPECT_EQ(reporting_.logs()[0].Status, "Success");
  EXPECT_EQ(reporting_.logs()[0].Desc, "发送成功");
  EXPECT_EQ(reporting_.logs()[0].SerialNo, "sn-1");
  EXPECT_GT(reporting_.logs()[0].UnixTime, 0);
}

TEST_F(DriverTest, FailedCommandsAreReportedAsFailures) {
  auto d = NewDriverOn(0);
  ASSERT_TRUE(d->Start(base::Context(), reporting_, Instance()).ok());

  auto unheard = d->Run(base::Context(), reporting_, Cmd("d1"));
  ASSERT_FALSE(unheard);
  EXPECT_EQ(unheard.error().message(), "未找到设备的连接信息");
  EXPECT_THAT(reporting_.lines(), ::testing::ElementsAre("error m1 d1 指令执行失败, 未找到设备的连接信息"));
  ASSERT_EQ(reporting_.logs().size(), 1u);
  EXPECT_EQ(reporting_.logs()[0].Status, "Failure");
  EXPECT_EQ(reporting_.logs()[0].Desc, "未找到设备的连接信息");

  auto notJson = d->Run(base::Context(), reporting_, Cmd("d1", "{"));
  ASSERT_FALSE(notJson);
  EXPECT_THAT(notJson.error().message(), StartsWith("解析指令参数失败, "));
  EXPECT_EQ(reporting_.logs().size(), 1u);  // no command log for a command that does not read

  reporting_.throwOnRunLog = true;
  auto thrown = d->Run(base::Context(), reporting_, Cmd("d1"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(),
            std::string("执行指令: panic, {Table:m1 Id:d1 SerialNo:sn-1 Command:") + kInspect + "}, log store exploded");
}

TEST_F(DriverTest, RefusedStartsChangeNothingAndRestartsKeepTheListenerAndTheConnections) {
  // Starts get the recording App (points), commands the reporting one.
  auto d = NewDriverOn(0);  // the port the system chooses at the first start is kept
  ASSERT_TRUE(d->Start(base::Context(), app_, Instance()).ok());
  const std::shared_ptr<TcpServer> srv = d->server();
  const uint16_t port = srv->localPort();
  DeviceSocket dev(port);
  dev.Send(StateFrame(1, kD1));
  ASSERT_TRUE(dev.ReadFrame().has_value());
  ASSERT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == 1; }));

  struct Case {
    const char* name;
    std::string config;
    std::string error;
  };
  const Case refused[] = {
      {"not JSON", "{", "解析驱动配置失败, "},
      {"empty centre address", Instance(R"({"address":""})"), "无效的监控中心地址 '', "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    base::Status st = d->Start(base::Context(), app_, c.config);
    EXPECT_THAT(st.message(), StartsWith(c.error));
    EXPECT_EQ(d->server(), srv);
    DeviceSocket fresh(port);  // the running server still accepts and answers (another device: d1 stays on dev)
    fresh.Send(StateFrame(1, testing::kD2));
    EXPECT_TRUE(fresh.ReadFrame().has_value());
  }
  EXPECT_EQ(count("INFO 停止驱动"), 0u);

  // A second start: d1's tag is now "alarm" and the centre is 000000000002. Same server, same port; the
  // device connected before it gets the next command, built with the new centre, and its next frame maps
  // onto the new tag.
  std::string later = Instance(R"({"address":"000000000002"})");
  later.replace(later.find(R"("id":"fire")"), 11, R"("id":"alarm")");
  ASSERT_TRUE(d->Start(base::Context(), app_, later).ok());
  EXPECT_EQ(d->server(), srv);
  EXPECT_EQ(srv->localPort(), port);
  EXPECT_TRUE(logged("INFO 启动驱动: listening on :0", 2));
  // The lines of the restart are the same, but the listener stays open, so none says it closed.
  EXPECT_EQ(count("INFO 停止驱动"), 1u);
  EXPECT_EQ(count("INFO 驱动已停止"), 1u);
  EXPECT_EQ(count("INFO tcp 服务已停止"), 0u);

  auto r = d->Run(base::Context(), reporting_, Cmd("d1"));
  ASSERT_TRUE(r) << r.error().message();
  auto frame = dev.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::vector<uint8_t>(frame->begin() + 12, frame->begin() + 18), (std::vector<uint8_t>{0, 0, 0, 0, 0, 2}));
  dev.Send(StateFrame(2, kD1));
  ASSERT_TRUE(dev.ReadFrame().has_value());
  ASSERT_TRUE(observer_.WaitUntil([&] { return app_.points().size() == 2; }));
  EXPECT_EQ(observer_.Read<std::string>([&] { return app_.points().back().Fields.at(0).Tag.ID; }), "alarm");

  // Stop closes the listener; the connection lives on, and a start after it listens on the same port.
  EXPECT_TRUE(d->Stop(base::Context(), app_).ok());
  EXPECT_FALSE(srv->listening());
  EXPECT_EQ(count("INFO tcp 服务已停止"), 1u);
  ASSERT_TRUE(d->Start(base::Context(), app_, Instance()).ok());
  EXPECT_EQ(srv->localPort(), port);
  DeviceSocket after(port);
  EXPECT_TRUE(after.connected());
  ASSERT_TRUE(d->Run(base::Context(), reporting_, Cmd("d1")));
  EXPECT_TRUE(dev.ReadFrame().has_value());

  ASSERT_TRUE(d->Start(base::Context(), app_, R"({"device":{"settings":{"address":"000000000001"}}})").ok());
  EXPECT_TRUE(logged("WARN 启动驱动: 该驱动实例未绑定到任何工作表"));
  EXPECT_EQ(d->Run(base::Context(), reporting_, Cmd("d1")).error().message(), "未找到设备的配置信息");
  EXPECT_TRUE(d->Stop(base::Context(), app_).ok());
}

}  // namespace
}  // namespace service
