// A running TcpServer on a loopback port with its own event loop, a recording App and a log recorder.
#pragma once

#include <memory>

#include "internal/service/client_test_support.h"
#include "internal/service/event_loop.h"
#include "internal/service/server.h"
#include "pkg/protocol/test_frames.h"

namespace service::testing {

// A tag of data unit type `type` taking the value named `name` (whatever the type's value name setting).
inline model::Tag TagOf(std::string id, int64_t type, int64_t st, int64_t sa, std::string name, int64_t ct = 0,
                        std::string ca = "") {
  model::Tag t;
  t.Tag.ID = std::move(id);
  t.DataUnitType = type;
  t.SystemType = st;
  t.SystemAddress = sa;
  t.ComponentType = ct;
  t.ComponentAddress = std::move(ca);
  t.BuildingSystemState = t.BuildingComponentRunningState = t.BuildingComponentAnalog = t.UITDRunningState =
      std::move(name);
  return t;
}

inline model::Device DeviceWith(std::string model, std::string id, std::string address,
                                std::vector<model::Tag> tags) {
  model::Device d{.Id = std::move(id), .ModelId = std::move(model)};
  d.Config.Settings.DeviceAddress = std::move(address);
  d.Config.Tags = std::move(tags);
  return d;
}

// The frame bytes of the answer a test expects to read: serial number, command and data unit type.
struct Answer {
  uint16_t seq;
  uint8_t command;
  uint8_t type;
  friend bool operator==(const Answer&, const Answer&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{seq " << a.seq << " command " << int(a.command) << " type " << int(a.type) << "}";
}
inline Answer AnswerOf(const std::vector<uint8_t>& f) {
  return Answer{static_cast<uint16_t>(f[2] | f[3] << 8), f[26], f[27]};
}

// Device addresses of the tests: d1 is configured as 10000000000a (a tag on system 1/1), d2 as
// 200000000000 (a tag on system 1/0, the system uitd-sim reports).
inline const std::vector<uint8_t> kD1 = {0x10, 0, 0, 0, 0, 0x0a};
inline const std::vector<uint8_t> kD2 = {0x20, 0, 0, 0, 0, 0};
inline const std::vector<uint8_t> kCentre = {0, 0, 0, 0, 0, 1};

// A system state frame (type 1) with one object for system (1, 1) with the fire flag set.
inline std::vector<uint8_t> StateFrame(uint16_t seq, const std::vector<uint8_t>& source = kD1) {
  return protocol::testing_frames::Frame(
      {.seq = seq, .source = source, .target = kCentre, .command = 2, .type = 1, .count = 1,
       .data = {1, 1, 0x02, 0x00, 5, 4, 3, 15, 12, 26}});
}

// State frames with serial numbers first, first + 1, ... (`n` of them) in one piece, as a busy device sends.
inline std::vector<uint8_t> StateBurst(uint16_t first, uint16_t n) {
  std::vector<uint8_t> burst;
  for (uint16_t i = 0; i < n; ++i) {
    auto f = StateFrame(static_cast<uint16_t>(first + i));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  return burst;
}

// A data frame declaring no data unit at all (L = 0): a heartbeat, answered and never mapped.
inline std::vector<uint8_t> Heartbeat(uint16_t seq, const std::vector<uint8_t>& source = kD1) {
  auto f = protocol::testing_frames::Frame({.seq = seq, .source = source, .target = kCentre, .command = 2});
  f.erase(f.begin() + 27, f.begin() + 29);  // no type and count bytes
  f[24] = 0;
  uint8_t sum = 0;
  for (size_t i = 2; i + 3 < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[f.size() - 3] = sum;
  return f;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetDefault(logger::NewLogger(recorder_, true, 5));
    auto devices = NewBuiltinDevices();
    devices->AddDevice(base::Context(), DeviceWith("m1", "d1", "10000000000a", {TagOf("fire", 1, 1, 1, "fire")}));
    devices->AddDevice(base::Context(), DeviceWith("m1", "d2", "200000000000", {TagOf("fire", 1, 1, 0, "fire")}));
    devices_ = devices;
    loop_ = std::make_unique<EventLoop>(loopOptions());
    server_ = startServer(0, 1);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    app_.OpenGate();  // a test that failed with the gate closed would leave a worker in it for ever
    server_.reset();
    loop_.reset();  // joins every thread before the App and the recorder go
    logger::SetDefault(saved_);
  }
  virtual EventLoopOptions loopOptions() { return {.ioThreads = 2, .workerThreads = 2, .queueCapacity = 64}; }

  std::shared_ptr<TcpServer> startServer(uint16_t port, uint8_t major) {
    auto s = NewServer(port, std::span<const uint8_t, 6>(kCentre.data(), 6), major, 0, app_, devices_, *loop_);
    if (base::Status st = s->start(base::Context()); !st.ok()) {
      ADD_FAILURE() << st.message();
      return nullptr;
    }
    return s;
  }

  // "127.0.0.1:port" of a device socket, as the server names it.
  static std::string Peer(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }

  bool logged(const std::string& line, size_t times = 1) {
    return observer_.WaitUntil([&] { return recorder_->Count(line) >= times; });
  }
  size_t count(const std::string& line) {
    return observer_.Read<size_t>([&] { return recorder_->Count(line); });
  }
  size_t points() { return observer_.Read<size_t>([&] { return app_.points().size(); }); }

  Observer observer_;
  std::shared_ptr<LogRecorder> recorder_ = std::make_shared<LogRecorder>(observer_);
  logger::Logger saved_ = logger::Default();
  RecordingApp app_{observer_};
  std::shared_ptr<const BuiltinDevices> devices_;
  std::unique_ptr<EventLoop> loop_;
  std::shared_ptr<TcpServer> server_;
};

}  // namespace service::testing
