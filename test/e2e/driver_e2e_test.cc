// The driver program end to end: the real executable as a child process, a real mosquitto (with a
// password), the stand-in driver manager in this process and devices over loopback TCP. Both flows:
// a device frame to a published point or event, and a platform command to the device's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/e2e/fixture.h"

namespace e2e {
namespace {

using managersim::Manager;
using managersim::Stream;
using service::testing::DeviceSocket;
using ::testing::HasSubstr;

class DriverE2ETest : public DriverFixture {};

TEST_F(DriverE2ETest, FramesBecomePointsAndEventsAndCommandsReachTheDevice) {
  StartProgram();
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  ASSERT_TRUE(manager_->WaitOpenStreams(managersim::kStreamCount, kWait));

  DeviceSocket dev(port_);
  // System state: fire flag set, 2026-12-15 10:15:30 local time.
  dev.Send(Frame(1, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}));
  auto answer = dev.ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[26], 3);  // confirmed
  auto point = inbox_->Find(Topic("data", "uitd/uitd-01"), "sysFire");
  ASSERT_TRUE(point);
  EXPECT_THAT(*point, HasSubstr(R"("id":"uitd-01")"));
  EXPECT_THAT(*point, HasSubstr(R"("source":"device","fields":{"sysFire":1})"));
  std::tm local{.tm_sec = 30, .tm_min = 15, .tm_hour = 10, .tm_mday = 15, .tm_mon = 11, .tm_year = 126, .tm_isdst = -1};
  EXPECT_THAT(*point, HasSubstr(fmt::format(R"("time":{})", static_cast<int64_t>(std::mktime(&local)) * 1000)));

  // Analog: raw 215, scaled by the tag from 0..1000 to 0..100.
  dev.Send(Frame(2, 3, {1, 0, 30, 2, 0, 0, 0, 3, 215, 0, 30, 15, 10, 15, 12, 26}));
  ASSERT_TRUE(dev.ReadFrame());
  auto analog = inbox_->Find(Topic("data", "uitd/uitd-01"), "temperature");
  ASSERT_TRUE(analog);
  EXPECT_THAT(*analog, HasSubstr(R"("fields":{"temperature":21.5})"));

  // An operation record reaches the manager as an event.
  dev.Send(Frame(3, 4, {1, 0, 0x01, 7, 30, 15, 10, 15, 12, 26}));
  ASSERT_TRUE(dev.ReadFrame());
  ASSERT_TRUE(WaitUntil([&] { return !manager_->Events().empty(); }));
  EXPECT_THAT(manager_->Events()[0], HasSubstr(R"("eventId":"BuildingFireFlightDeviceOperationRecord")"));

  // A command for the heard device: frames numbered 0 then 1, each reported back.
  const std::string inspect = R"({"name":"查岗命令","params":{"查岗命令":{"timeout":10}}})";
  for (uint16_t seq : {0, 1}) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(Body(Stream::kRun, {.tableId = "uitd", .id = "uitd-01", .serialNo = "sn" + std::to_string(seq),
                                  .command = inspect}),
              R"({"code":200,"error":"","result":null})");
    auto frame = dev.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[2] | (*frame)[3] << 8, seq);  // the serial number
  }
  ASSERT_TRUE(WaitUntil([&] { return manager_->CommandLogs().size() == 2; }));
  EXPECT_THAT(manager_->CommandLogs()[0], HasSubstr(R"("serialNo":"sn0","status":"Success")"));
  EXPECT_TRUE(inbox_->Find(Topic("logs", "info/uitd/uitd-01"), "指令执行成功"));

  // A configured device never heard: refused and reported as a failure.
  EXPECT_EQ(Body(Stream::kRun, {.tableId = "uitd", .id = "uitd-02", .serialNo = "sn9", .command = inspect}),
            R"({"code":400,"error":"未找到设备的连接信息","result":null})");
  ASSERT_TRUE(WaitUntil([&] { return manager_->CommandLogs().size() == 3; }));
  EXPECT_THAT(manager_->CommandLogs()[2], HasSubstr(R"("status":"Failure","time")"));
  EXPECT_TRUE(inbox_->Find(Topic("logs", "error/uitd/uitd-02"), "未找到设备的连接信息"));

  // The operations the driver refuses.
  struct Refused {
    Stream stream;
    managersim::Request request;
    std::string error;
  };
  const Refused refused[] = {
      {Stream::kWriteTag, {.tableId = "uitd", .id = "uitd-01", .command = "{}"}, "不支持数据点写入"},
      {Stream::kBatchRun, {.tableId = "uitd", .ids = {"uitd-01"}, .command = "{}"}, "不支持批量执行指令"},
      {Stream::kDebug, {.data = "x"}, "不支持 debug"},
      {Stream::kHttpProxy, {.data = "x", .type = "GET"}, "不支持 http proxy 功能"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(Body(r.stream, r.request), R"({"code":400,"error":")" + r.error + R"(","result":null})");
  }

  // What an operator's scrape shows of all this.
  const std::string m = Metrics();
  ASSERT_FALSE(m.empty());
  // Two connections accepted: the readiness probe of StartProgram and the device.
  for (const char* line : {"gbt_device_connections_accepted_total 2\n", "gbt_device_connections_open 1\n",
                           "gbt_frames_received_total{outcome=\"ok\"} 3\n", "gbt_answers_sent_total{kind=\"confirm\"} 3\n",
                           "gbt_frames_total{direction=\"out\"} 5\n", "gbt_link_requests_total{stream=\"run\"} 3\n",
                           "gbt_events_total 1\n", "gbt_command_logs_total 3\n", "gbt_link_streams_open 7\n"}) {
    EXPECT_THAT(m, HasSubstr(line));
  }
  EXPECT_THAT(m, ::testing::Not(HasSubstr("gbt_points_published_total{transport=\"mqtt\"} 0\n")));

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(10s), 0);
}

TEST_F(DriverE2ETest, RestartsKeepServingAndTheLinkComesBack) {
  StartProgram();
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  DeviceSocket before(port_);
  before.Send(Frame(1, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}));
  ASSERT_TRUE(before.ReadFrame());

  // A start that does not read: 400, and the running server keeps serving old and new connections.
  std::string body = Body(Stream::kStart, {.config = "{not json"});
  EXPECT_THAT(body, HasSubstr(R"("code":400)"));
  before.Send(Frame(2, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}));
  EXPECT_TRUE(before.ReadFrame());
  DeviceSocket fresh(port_);  // uitd-02: commands for uitd-01 still go to `before`, which heard it last
  fresh.Send(Frame(1, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}, {0x10, 0, 0, 0, 0, 0x02}));
  EXPECT_TRUE(fresh.ReadFrame());

  // A second start, whose table names the fire flag "fireState": the listener and the connections stay.
  // The device connected before it gets a command afterwards, and its next frame is published under the
  // new tag name.
  std::string later = Instance();
  later.replace(later.find(R"("id":"sysFire")"), 14, R"("id":"fireState")");
  EXPECT_EQ(Body(Stream::kStart, {.config = later}), R"({"code":200,"error":"","result":null})");
  const std::string inspect = R"({"name":"查岗命令","params":{"查岗命令":{"timeout":10}}})";
  EXPECT_EQ(Body(Stream::kRun, {.tableId = "uitd", .id = "uitd-01", .serialNo = "sn1", .command = inspect}),
            R"({"code":200,"error":"","result":null})");
  auto command = before.ReadFrame();
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)[26], 1);  // a control command
  before.Send(Frame(3, 1, {1, 0, 0x02, 0x00, 31, 15, 10, 15, 12, 26}));
  ASSERT_TRUE(before.ReadFrame());
  auto point = inbox_->Find(Topic("data", "uitd/uitd-01"), R"("fields":{"fireState":1})");
  EXPECT_TRUE(point);
  DeviceSocket again(port_);
  again.Send(Frame(1, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}));
  EXPECT_TRUE(again.ReadFrame());

  // The manager goes away and comes back on the same port: the seven streams reopen and serve.
  const int managerPort = manager_->port();
  manager_.reset();
  managersim::Options options;
  options.listen = "127.0.0.1:" + std::to_string(managerPort);
  options.instance = Instance();
  auto m = Manager::Start(options);
  ASSERT_TRUE(m) << m.error().message();
  manager_ = std::move(m).value();
  ASSERT_TRUE(manager_->WaitOpenStreams(managersim::kStreamCount, kWait));
  EXPECT_EQ(Body(Stream::kDebug, {.data = "x"}), R"({"code":400,"error":"不支持 debug","result":null})");

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(10s), 0);
}

// A manager that takes the Event call and never answers holds up only the frame whose event it is (at
// least once, the shipped delivery mode: that frame is answered only once its event was taken). Every
// other frame, of the same device or another, is answered and published meanwhile; once the call has
// failed at its deadline the frame is left unanswered, and the device's resend is taken and answered.
TEST_F(DriverE2ETest, DevicesAreAnsweredWhileTheManagerHoldsEveryCall) {
  manager_->HoldUnary(managersim::Unary::kEvent, true);
  manager_->HoldUnary(managersim::Unary::kCommandLog, true);
  manager_->HoldUnary(managersim::Unary::kUpdateTableData, true);
  manager_->HoldUnary(managersim::Unary::kFindTableData, true);
  StartProgram({{"DRIVERGRPC.CALLTIMEOUT", "2s"}});
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));

  DeviceSocket one(port_), two(port_);
  const std::vector<uint8_t> record = Frame(1, 4, {1, 0, 0x01, 7, 30, 15, 10, 15, 12, 26});  // an operation record
  one.Send(record);
  ASSERT_TRUE(manager_->WaitHeldCalls(1, kWait));
  // Plain data frames of both devices, while the event call is held.
  const std::vector<uint8_t> kUitd02 = {0x10, 0, 0, 0, 0, 0x02};
  for (uint16_t seq : {2, 3}) {
    SCOPED_TRACE(seq);
    one.Send(Frame(seq, 1, {1, 0, 0x02, 0x00, static_cast<uint8_t>(seq), 15, 10, 15, 12, 26}));
    auto answer = one.ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[2] | (*answer)[3] << 8, seq);  // not the record's: it is still owed
    two.Send(Frame(seq, 1, {1, 0, 0x02, 0x00, static_cast<uint8_t>(seq), 15, 10, 15, 12, 26}, kUitd02));
    answer = two.ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[2] | (*answer)[3] << 8, seq);
  }
  EXPECT_TRUE(inbox_->Find(Topic("data", "uitd/uitd-02"), "sysFire"));

  // The call fails at its deadline: the record is not confirmed; sent again to a manager that answers,
  // it is.
  ASSERT_TRUE(WaitUntil([&] { return program_->Output().find("序号为 1 的数据包未能全部送达") != std::string::npos; }));
  manager_->HoldUnary(managersim::Unary::kEvent, false);
  one.Send(record);
  auto answer = one.ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[2] | (*answer)[3] << 8, 1);
  EXPECT_EQ(manager_->Events().size(), 2u);  // the held call and the resend

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(10s), 0);
}

TEST_F(DriverE2ETest, StopsPromptlyWithAThousandDevicesConnected) {
  StartProgram();
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  std::vector<std::unique_ptr<DeviceSocket>> devices;
  for (int i = 0; i < 1000; ++i) {
    devices.push_back(std::make_unique<DeviceSocket>(port_));
    ASSERT_TRUE(devices.back()->connected());
  }
  auto start = std::chrono::steady_clock::now();
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(10s), 0);
  std::printf("stopping with 1000 devices connected took %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
}  // namespace e2e
