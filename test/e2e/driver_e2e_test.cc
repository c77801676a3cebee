// The driver program end to end: the real executable as a child process, a real mosquitto (with a
// password), the stand-in driver manager in this process and devices over loopback TCP. Both flows:
// a device frame to a published point or event, and a platform command to the device's socket.
#include <httplib.h>
#include <mqtt/async_client.h>

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/client_test_support.h"
#include "pkg/base/json.h"
#include "pkg/protocol/test_frames.h"
#include "runtime/conn/mq/test_support.h"
#include "test/e2e/program.h"
#include "test/fakes/free_port.h"
#include "tools/manager-sim/manager.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using managersim::Manager;
using managersim::Stream;
using service::testing::DeviceSocket;
using ::testing::HasSubstr;

constexpr auto kWait = 20s;
const std::vector<uint8_t> kUitd01 = {0x10, 0, 0, 0, 0, 0x01};
const std::vector<uint8_t> kCentre = {0, 0, 0, 0, 0, 1};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Listening(uint16_t port) {
  DeviceSocket s;
  return s.Connect(port);
}

// Every message published under a topic filter, as (topic, payload).
class Inbox {
 public:
  explicit Inbox(const mq::MQTTConfig& c)
      : client_(fmt::format("tcp://{}:{}", c.Host, c.Port), "", mqtt::create_options(MQTTVERSION_3_1_1)) {
    auto options = mqtt::connect_options_builder()
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .clean_session(true)
                       .user_name(c.Username)
                       .password(c.Password)
                       .finalize();
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lk(mu_);
      got_.emplace_back(m->get_topic(), m->to_string());
    });
    client_.connect(options)->wait();
    client_.subscribe("#", 1)->wait();
  }
  ~Inbox() {
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }
  // The first message on `topic` whose payload contains `text`, waiting for it.
  std::optional<std::string> Find(const std::string& topic, const std::string& text = "") {
    std::optional<std::string> out;
    WaitUntil([&] {
      std::lock_guard lk(mu_);
      for (const auto& [t, p] : got_) {
        if (t == topic && p.find(text) != std::string::npos) {
          out = p;
          return true;
        }
      }
      return false;
    });
    return out;
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

std::string Instance(const std::string& extra = "") {
  return R"({"id":"e2e",)" + extra + R"("device":{"settings":{"address":"000000000001"}},
    "tables":[{"id":"uitd","device":{"tags":[
      {"id":"sysFire","dataUnitType":1,"systemType":1,"systemAddress":0,"buildingSystemState":"fire"},
      {"id":"temperature","dataUnitType":3,"systemType":1,"systemAddress":0,"componentType":30,
       "componentAddress":"02000000","buildingComponentAnalog":"temperature","fixed":1,
       "tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}}]},
      "devices":[{"id":"uitd-01","device":{"settings":{"deviceAddress":"100000000001"}}},
                 {"id":"uitd-02","device":{"settings":{"deviceAddress":"100000000002"}}}]}]})";
}

class DriverE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    mqtt_ = mq::testing::SharedMQTTConfig();
    managersim::Options options;
    options.instance = Instance();
    options.print = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      printed_.push_back(line);
    };
    auto m = Manager::Start(options);
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(m).value();
    port_ = fakes::FreePort();
    diagPort_ = fakes::FreePort();
    dir_ = ::testing::TempDir() + "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    inbox_ = std::make_unique<Inbox>(mqtt_);
  }
  void TearDown() override {
    if (program_ && HasFailure()) std::cerr << "--- program output ---\n" << program_->Output() << "\n";
  }

  void StartProgram() {
    std::map<std::string, std::string> env = {
        {"SERVICEID", "e2e-service"},
        {"DRIVER.ID", "gbt26875"},
        {"DRIVER.NAME", "消防"},
        {"SERVER.PORT", std::to_string(port_)},
        {"DRIVERGRPC.HOST", "127.0.0.1"},
        {"DRIVERGRPC.PORT", std::to_string(manager_->port())},
        {"DRIVERGRPC.WAITTIME", "100ms"},
        {"DRIVERGRPC.HEALTH.REQUESTTIME", "1s"},
        {"MQ.MQTT.HOST", mqtt_.Host},
        {"MQ.MQTT.PORT", std::to_string(mqtt_.Port)},
        {"MQ.MQTT.USERNAME", mqtt_.Username},
        {"MQ.MQTT.PASSWORD", mqtt_.Password},
        {"MQ.TIMEOUT", "5s"},
        {"LOG.FORMAT", "text"},
        {"PPROF.ENABLE", "true"},
        {"PPROF.HOST", "127.0.0.1"},
        {"PPROF.PORT", std::to_string(diagPort_)},
    };
    program_ = std::make_unique<Program>(GBT_DRIVER_PROGRAM, std::vector<std::string>{"--project", "e2e", "--config",
                                                                                          GBT_SOURCE_DIR "/etc/"},
                                         env, dir_ + ".log");
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(WaitUntil([&] { return Listening(port_); })) << program_->Output();
  }
  bool Printed(const std::string& text) {
    return WaitUntil([&] {
      std::lock_guard lk(mu_);
      for (const auto& l : printed_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string Body(Stream s, managersim::Request r) {
    auto reply = manager_->Call(s, r, kWait);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? reply->body : "";
  }
  std::vector<uint8_t> Frame(uint16_t seq, uint8_t type, std::vector<uint8_t> data,
                             const std::vector<uint8_t>& source = kUitd01) {
    return protocol::testing_frames::Frame({.seq = seq, .time = {30, 15, 10, 15, 12, 26}, .source = source,
                                            .target = kCentre, .command = 2, .type = type, .count = 1,
                                            .data = std::move(data)});
  }

  mq::MQTTConfig mqtt_;
  std::unique_ptr<Manager> manager_;
  uint16_t port_ = 0;
  uint16_t diagPort_ = 0;
  std::string dir_;
  std::unique_ptr<Inbox> inbox_;
  std::unique_ptr<Program> program_;
  std::mutex mu_;
  std::vector<std::string> printed_;
};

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
  auto point = inbox_->Find("data/e2e/uitd/uitd-01", "sysFire");
  ASSERT_TRUE(point);
  EXPECT_THAT(*point, HasSubstr(R"("id":"uitd-01")"));
  EXPECT_THAT(*point, HasSubstr(R"("source":"device","fields":{"sysFire":1})"));
  std::tm local{.tm_sec = 30, .tm_min = 15, .tm_hour = 10, .tm_mday = 15, .tm_mon = 11, .tm_year = 126, .tm_isdst = -1};
  EXPECT_THAT(*point, HasSubstr(fmt::format(R"("time":{})", static_cast<int64_t>(std::mktime(&local)) * 1000)));

  // Analog: raw 215, scaled by the tag from 0..1000 to 0..100.
  dev.Send(Frame(2, 3, {1, 0, 30, 2, 0, 0, 0, 3, 215, 0, 30, 15, 10, 15, 12, 26}));
  ASSERT_TRUE(dev.ReadFrame());
  auto analog = inbox_->Find("data/e2e/uitd/uitd-01", "temperature");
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
  EXPECT_TRUE(inbox_->Find("logs/e2e/info/uitd/uitd-01", "指令执行成功"));

  // A configured device never heard: refused and reported as a failure.
  EXPECT_EQ(Body(Stream::kRun, {.tableId = "uitd", .id = "uitd-02", .serialNo = "sn9", .command = inspect}),
            R"({"code":400,"error":"未找到设备的连接信息","result":null})");
  ASSERT_TRUE(WaitUntil([&] { return manager_->CommandLogs().size() == 3; }));
  EXPECT_THAT(manager_->CommandLogs()[2], HasSubstr(R"("status":"Failure","time")"));
  EXPECT_TRUE(inbox_->Find("logs/e2e/error/uitd/uitd-02", "未找到设备的连接信息"));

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
  httplib::Client diag("127.0.0.1", diagPort_);
  auto metrics = diag.Get("/metrics");
  ASSERT_TRUE(metrics);
  const std::string& m = metrics->body;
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
  DeviceSocket fresh(port_);
  fresh.Send(Frame(1, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}));
  EXPECT_TRUE(fresh.ReadFrame());

  // A second start binds the same port again.
  EXPECT_EQ(Body(Stream::kStart, {.config = Instance()}), R"({"code":200,"error":"","result":null})");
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
