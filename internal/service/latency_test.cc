// The latency figures of the device link: each frame's answer write and delivery are timed from the
// arrival of the frame, under the kind of the frame (fire alarm or other), in both delivery modes.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/service/client_test_fixture.h"
#include "runtime/driver/config.h"
#include "test/fakes/slow_build.h"

namespace service {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::AnswerOf;
using testing::DeviceSocket;
using testing::Heartbeat;
using testing::kCentre;
using testing::kD1;
using testing::StateFrame;

struct Timed {
  driver::FrameKind kind;
  microseconds latency;
};

// Keeps the latencies the link reports; counts nothing else.
class LatencyRecorder final : public driver::NoMetrics {
 public:
  explicit LatencyRecorder(testing::Observer& o) : o_(o) {}
  void AnswerWritten(driver::FrameKind kind, microseconds latency) override {
    o_.Notify([&] { answers.push_back({kind, latency}); });
  }
  void FrameDelivered(driver::FrameKind kind, microseconds latency) override {
    o_.Notify([&] { delivered.push_back({kind, latency}); });
  }

  std::vector<Timed> answers, delivered;  // under the observer's lock

 private:
  testing::Observer& o_;
};

// A system state frame of d1's system (1, 1) reporting only that the system is in its normal state.
std::vector<uint8_t> RoutineFrame(uint16_t seq) {
  return protocol::testing_frames::Frame({.seq = seq, .source = kD1, .target = kCentre, .command = 2, .type = 1,
                                          .count = 1, .data = {1, 1, 0x01, 0x00, 5, 4, 3, 15, 12, 26}});
}

class LatencyTest : public testing::LinkTest, public ::testing::WithParamInterface<mq::Delivery> {
 protected:
  void SetUp() override {
    saved_delivery_ = driver::Cfg.MQ.Delivery;
    driver::Cfg.MQ.Delivery = GetParam();  // read when the server's connections are set up
    LinkTest::SetUp();
    loop_->setMetrics(&metrics_);
    server_ = startServer(0, 1);  // its connections report to metrics_
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    LinkTest::TearDown();
    driver::Cfg.MQ.Delivery = saved_delivery_;
  }
  // Waits until `answers` answers and `delivered` deliveries were timed.
  bool timed(size_t answers, size_t delivered) {
    return observer_.WaitUntil(
        [&] { return metrics_.answers.size() >= answers && metrics_.delivered.size() >= delivered; });
  }

  mq::Delivery saved_delivery_{};
  LatencyRecorder metrics_{observer_};
};

TEST_P(LatencyTest, EachFrameIsTimedUnderItsKind) {
  constexpr milliseconds kHeld(100 * fakes::kSlowBuild);
  DeviceSocket device(server_->localPort());

  // A fire alarm whose point the broker takes only after kHeld: its delivery is timed from its arrival.
  app_.HoldDeliveries();
  device.Send(StateFrame(1));
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return app_.HeldDeliveries() >= 1; }));
  std::this_thread::sleep_for(kHeld);
  app_.ReleaseDeliveries();
  auto answer = device.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerOf(*answer).seq, 1);
  ASSERT_TRUE(timed(1, 1));

  device.Send(RoutineFrame(2));
  answer = device.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerOf(*answer).seq, 2);
  ASSERT_TRUE(timed(2, 2));

  device.Send(Heartbeat(3));  // answered, never published
  answer = device.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerOf(*answer).seq, 3);
  ASSERT_TRUE(timed(3, 2));

  observer_.Read<bool>([&] {
    const auto& a = metrics_.answers;
    const auto& d = metrics_.delivered;
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(d.size(), 2u);
    if (a.size() != 3 || d.size() != 2) return false;
    EXPECT_EQ(a[0].kind, driver::FrameKind::kFire);
    EXPECT_EQ(d[0].kind, driver::FrameKind::kFire);
    EXPECT_EQ(a[1].kind, driver::FrameKind::kOther);
    EXPECT_EQ(d[1].kind, driver::FrameKind::kOther);
    EXPECT_EQ(a[2].kind, driver::FrameKind::kOther);
    EXPECT_GE(d[0].latency, kHeld);
    if (GetParam() == mq::Delivery::kAtLeastOnce) {
      // Answered once delivered: the answer's time includes the delivery's.
      EXPECT_GE(a[0].latency, d[0].latency);
      EXPECT_GE(a[1].latency, d[1].latency);
    } else {
      // Answered once accepted for mapping, before the held delivery.
      EXPECT_LT(a[0].latency, kHeld);
    }
    for (const Timed& t : a) EXPECT_GE(t.latency.count(), 0);
    for (const Timed& t : d) EXPECT_GE(t.latency.count(), 0);
    return true;
  });
}

INSTANTIATE_TEST_SUITE_P(BothModes, LatencyTest,
                         ::testing::Values(mq::Delivery::kAtMostOnce, mq::Delivery::kAtLeastOnce),
                         [](const auto& param) {
                           return param.param == mq::Delivery::kAtMostOnce ? "AtMostOnce" : "AtLeastOnce";
                         });

}  // namespace
}  // namespace service
