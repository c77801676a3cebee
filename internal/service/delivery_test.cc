// At least once: a frame is answered only once its points were taken, a frame whose points were not is
// left for the device to send again, a resend of a frame still under way starts nothing new; and the
// process's stop confirms nothing new while the frames already accepted are delivered.
#include <gtest/gtest.h>

#include "internal/service/client.h"
#include "internal/service/client_test_fixture.h"
#include "runtime/driver/config.h"

namespace service {
namespace {

using testing::Answer;
using testing::AnswerOf;
using testing::DeviceSocket;
using testing::Heartbeat;
using testing::kD1;
using testing::Silent;
using testing::StateFrame;

class AtLeastOnceTest : public testing::LinkTest {
 protected:
  void SetUp() override {
    saved_delivery_ = driver::Cfg.MQ.Delivery;
    driver::Cfg.MQ.Delivery = mq::Delivery::kAtLeastOnce;  // read when the server's connections are set up
    LinkTest::SetUp();
  }
  void TearDown() override {
    LinkTest::TearDown();
    driver::Cfg.MQ.Delivery = saved_delivery_;
  }
  bool held(size_t n) {
    return observer_.WaitUntilUnlocked([&] { return app_.HeldDeliveries() >= n; });
  }

  mq::Delivery saved_delivery_{};
};

TEST_F(AtLeastOnceTest, AFrameIsAnsweredOnlyOnceItsPointsAreTaken) {
  app_.HoldDeliveries();
  DeviceSocket device(server_->localPort());
  device.Send(StateFrame(1));
  ASSERT_TRUE(held(1));
  device.Send(Heartbeat(2));  // carries no points: answered at once, ahead of the frame still under way
  auto first = device.ReadFrame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(AnswerOf(*first).seq, 2);
  EXPECT_TRUE(Silent(device.fd(), std::chrono::milliseconds(100)));
  app_.ReleaseDeliveries();
  auto second = device.ReadFrame();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(AnswerOf(*second), (Answer{1, protocol::CommandConfirm, 1}));
}

TEST_F(AtLeastOnceTest, AFrameWhosePointsWereNotTakenIsLeftForTheDeviceToSendAgain) {
  app_.failPoint = [](const entity::Point&) { return true; };
  DeviceSocket device(server_->localPort());
  const std::string peer = Peer(device.fd());
  device.Send(StateFrame(1));
  ASSERT_TRUE(logged(fmt::format("WARN 接收数据: 客户端={}. 序号为 1 的数据包未能全部送达, 不予确认, 等待设备重发", peer)));
  observer_.Notify([&] { app_.failPoint = nullptr; });
  device.Send(StateFrame(1));  // the device's resend
  auto answer = device.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerOf(*answer), (Answer{1, protocol::CommandConfirm, 1}));
  EXPECT_EQ(points(), 1u);
  EXPECT_TRUE(Silent(device.fd(), std::chrono::milliseconds(100)));  // the first copy got no answer
}

TEST_F(AtLeastOnceTest, AResendOfAFrameUnderWayIsAnsweredWithItAndMappedOnce) {
  app_.HoldDeliveries();
  DeviceSocket device(server_->localPort());
  device.Send(StateFrame(7));
  ASSERT_TRUE(held(1));
  device.Send(StateFrame(7));  // resent before the answer came
  device.Send(StateFrame(8));
  ASSERT_TRUE(held(2));  // frame 8's point: the resend, handled before it, started nothing
  app_.ReleaseDeliveries();
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 3; ++i) {
    auto a = device.ReadFrame();
    ASSERT_TRUE(a.has_value()) << i;
    seqs.push_back(AnswerOf(*a).seq);
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<uint16_t>{7, 7, 8}));
  EXPECT_EQ(points(), 2u);
  EXPECT_EQ(app_.HeldDeliveries(), 0u);
}

// Only a failure to deliver holds an answer back: what the mapping itself refuses would be refused again
// on every resend.
TEST_F(AtLeastOnceTest, PointsTheMappingRefusesDoNotHoldTheAnswer) {
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    bool refuse;
  };
  const std::vector<Case> cases = {
      {"a point refused before publishing", StateFrame(3), true},
      {"an address without a device", StateFrame(4, {0x99, 0, 0, 0, 0, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.Notify([&] {
      app_.refusePoint = c.refuse ? [](const entity::Point&) { return true; } : std::function<bool(const entity::Point&)>();
    });
    DeviceSocket device(server_->localPort());
    device.Send(c.frame);
    auto answer = device.ReadFrame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(AnswerOf(*answer).command, protocol::CommandConfirm);
  }
}

// The process's stop: after stopReading nothing new is confirmed; drain waits for the frames accepted
// before, whose answers still go out, and counts those it gives up on.
TEST_F(AtLeastOnceTest, AStopConfirmsNothingNewAndDeliversWhatWasAccepted) {
  app_.HoldDeliveries();
  DeviceSocket device(server_->localPort());
  device.Send(StateFrame(1));
  ASSERT_TRUE(held(1));
  loop_->stopReading();
  device.Send(StateFrame(2));
  EXPECT_EQ(loop_->drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), 1u);
  app_.ReleaseDeliveries();
  EXPECT_EQ(loop_->drain(std::chrono::steady_clock::now() + testing::kWait), 0u);
  auto answer = device.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerOf(*answer).seq, 1);
  EXPECT_TRUE(Silent(device.fd(), std::chrono::milliseconds(200)));
  EXPECT_EQ(points(), 1u);
}

}  // namespace
}  // namespace service
