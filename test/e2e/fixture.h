// The driver program with everything around it, for tests that run the real executable: a broker
// subscriber (mq::testing::Subscriber), the stand-in driver manager in this process, the program as a child process with
// its environment, and devices over loopback TCP. Shared by the end-to-end tests and the fault drills.
#pragma once

#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/service/client_test_support.h"
#include "pkg/protocol/test_frames.h"
#include "runtime/conn/mq/test_subscriber.h"
#include "runtime/conn/mq/test_support.h"
#include "test/e2e/program.h"
#include "test/fakes/free_port.h"
#include "tools/manager-sim/manager.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;
inline const std::vector<uint8_t> kUitd01 = {0x10, 0, 0, 0, 0, 0x01};
inline const std::vector<uint8_t> kCentre = {0, 0, 0, 0, 0, 1};

// Polls `done` every 10 ms until it holds; false once `timeout` has passed.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline bool Listening(uint16_t port) {
  service::testing::DeviceSocket s;
  return s.Connect(port);
}

// A start configuration with one table "uitd" (tags sysFire and temperature of system 1/0) and the
// devices uitd-01 and uitd-02 (addresses 100000000001 and 100000000002), plus `extra` members.
inline std::string Instance(const std::string& extra = "") {
  return R"({"id":"e2e",)" + extra + R"("device":{"settings":{"address":"000000000001"}},
    "tables":[{"id":"uitd","device":{"tags":[
      {"id":"sysFire","dataUnitType":1,"systemType":1,"systemAddress":0,"buildingSystemState":"fire"},
      {"id":"temperature","dataUnitType":3,"systemType":1,"systemAddress":0,"componentType":30,
       "componentAddress":"02000000","buildingComponentAnalog":"temperature","fixed":1,
       "tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}}]},
      "devices":[{"id":"uitd-01","device":{"settings":{"deviceAddress":"100000000001"}}},
                 {"id":"uitd-02","device":{"settings":{"deviceAddress":"100000000002"}}}]}]})";
}

// The stand-in manager serving InstanceJson(), a subscriber of the broker, free ports for the program's
// device and diagnostics servers; StartProgram runs the program against them.
class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mqtt_ = BrokerConfig();
    managersim::Options options;
    options.instance = InstanceJson();
    options.print = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      printed_.push_back(line);
    };
    auto m = managersim::Manager::Start(options);
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(m).value();
    port_ = fakes::FreePort();
    do {
      diagPort_ = fakes::FreePort();
    } while (diagPort_ == port_);  // the system may give the same port twice
    dir_ = ::testing::TempDir() + "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    inbox_ = std::make_unique<mq::testing::Subscriber>(mqtt_, InboxClientId());
    inbox_->Subscribe("+/" + project_ + "/#");
  }
  void TearDown() override {
    if (program_ && HasFailure()) std::cerr << "--- program output ---\n" << program_->Output() << "\n";
  }

  // The broker the program publishes to and the inbox reads: the shared test broker unless overridden.
  virtual mq::MQTTConfig BrokerConfig() { return mq::testing::SharedMQTTConfig(); }
  // The start configuration the manager sends.
  virtual std::string InstanceJson() { return Instance(); }
  // The inbox's client id: empty for a clean session.
  virtual std::string InboxClientId() { return ""; }

  // Starts the program and waits until it accepts devices; `env` adds to or replaces its environment.
  void StartProgram(const std::map<std::string, std::string>& overrides = {}) {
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
    for (const auto& [k, v] : overrides) env[k] = v;
    program_ = std::make_unique<Program>(GBT_DRIVER_PROGRAM, std::vector<std::string>{"--project", project_, "--config",
                                                                                          GBT_SOURCE_DIR "/etc/"},
                                         env, dir_ + ".log");
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(WaitUntil([&] { return Listening(port_); })) << program_->Output();
  }
  // Whether the manager printed a line containing `text` (waiting for it).
  bool Printed(const std::string& text) {
    return WaitUntil([&] {
      std::lock_guard lk(mu_);
      for (const auto& l : printed_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // The body of the reply to a request on stream `s`.
  std::string Body(managersim::Stream s, managersim::Request r) {
    auto reply = manager_->Call(s, r, kWait);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? reply->body : "";
  }
  // A data frame (command 2) from `source` with one object of data unit `type`.
  std::vector<uint8_t> Frame(uint16_t seq, uint8_t type, std::vector<uint8_t> data,
                             const std::vector<uint8_t>& source = kUitd01) {
    return protocol::testing_frames::Frame({.seq = seq, .time = {30, 15, 10, 15, 12, 26}, .source = source,
                                            .target = kCentre, .command = 2, .type = type, .count = 1,
                                            .data = std::move(data)});
  }
  // The topic `root`/<project>/`rest` of this test's program (root "data", "logs", ...).
  std::string Topic(std::string_view root, std::string_view rest) const {
    return std::string(root) + "/" + project_ + "/" + std::string(rest);
  }
  // The program's /metrics page; empty when the scrape fails.
  std::string Metrics() {
    httplib::Client diag("127.0.0.1", diagPort_);
    auto r = diag.Get("/metrics");
    return r ? r->body : "";
  }

  // The program's project, the second part of every topic it publishes to: its own for each test process,
  // since the end-to-end tests run at once against the shared broker and one test's inbox must not take
  // another's points for its own program's.
  const std::string project_ = "e2e" + std::to_string(::getpid());
  mq::MQTTConfig mqtt_;
  // Before the manager: its threads print into them until it is gone (a program still running when a test
  // fails ends only as the fixture is destroyed, and the manager prints its streams closing).
  std::mutex mu_;
  std::vector<std::string> printed_;
  std::unique_ptr<managersim::Manager> manager_;
  uint16_t port_ = 0;
  uint16_t diagPort_ = 0;
  std::string dir_;
  std::unique_ptr<mq::testing::Subscriber> inbox_;  // every message published under this program's project
  std::unique_ptr<Program> program_;
};

}  // namespace e2e
