// Driver-manager restart: the manager goes away while a device is connected and comes back on the same
// address. Devices keep being answered meanwhile; the link and its seven streams come back within
// waitTime + one health pass of the manager's return, and requests (a start, a run command reaching
// the device) are served again.
#include <gtest/gtest.h>

#include "test/faults/drills.h"

namespace faults {
namespace {

using managersim::Stream;

// The link's timing in this drill. One health pass is at most Retry + 1 attempts of up to RequestTime
// each, WaitTime apart.
constexpr auto kWaitTime = 200ms;
constexpr auto kRequestTime = 1s;
constexpr int kRetry = 2;
constexpr auto kHealthPass = (kRetry + 1) * kRequestTime + kRetry * kWaitTime;

class ManagerRestartDrill : public e2e::DriverFixture {
 protected:
  std::string InstanceJson() override { return DevicesInstance(1); }
};

TEST_F(ManagerRestartDrill, TheLinkAndItsStreamsComeBackAndServe) {
  StartProgram({{"DRIVERGRPC.WAITTIME", "200ms"},
                {"DRIVERGRPC.HEALTH.REQUESTTIME", "1s"},
                {"DRIVERGRPC.HEALTH.RETRY", std::to_string(kRetry)}});
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  ASSERT_TRUE(manager_->WaitOpenStreams(managersim::kStreamCount, e2e::kWait));
  DeviceSocket device(port_);
  int seq = 0;
  auto answered = [&] {
    device.Send(RoundFrame(1, seq));
    auto a = device.ReadFrame();
    return a && (*a)[26] == 3 && ((*a)[2] | (*a)[3] << 8) == seq++;
  };
  ASSERT_TRUE(answered());

  // The manager goes away: the program sees its streams close, and keeps answering its devices.
  const std::string listen = "127.0.0.1:" + std::to_string(manager_->port());
  manager_.reset();
  const auto downAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(e2e::WaitUntil([&] { return Metric(Metrics(), "gbt_link_streams_open") == 0; }));
  const double noticed = std::chrono::duration<double>(std::chrono::steady_clock::now() - downAt).count();
  EXPECT_TRUE(answered());
  // The manager stays away until the link has failed a health check on its own.
  EXPECT_TRUE(e2e::WaitUntil([&] { return CountLines(program_->Output(), "健康检查: 健康检查第") > 0; }));

  managersim::Options options;
  options.listen = listen;  // no start of its own when the streams open: the drill's start is the only one
  auto m = managersim::Manager::Start(options);
  ASSERT_TRUE(m) << m.error().message();
  manager_ = std::move(m).value();
  const auto backAt = std::chrono::steady_clock::now();
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTime + kHealthPass);
  const bool back = manager_->WaitOpenStreams(managersim::kStreamCount, bound);
  const double recovery = std::chrono::duration<double>(std::chrono::steady_clock::now() - backAt).count();
  EXPECT_TRUE(back) << "the seven streams were not open " << bound.count() << " ms after the manager's return";
  ASSERT_TRUE(manager_->WaitOpenStreams(managersim::kStreamCount, e2e::kWait));

  // Requests are served again: a start, then a command that reaches a device. A start replaces the
  // device server, and commands go only to the connections the new server accepted: the device connects
  // anew, as after any start.
  EXPECT_EQ(Body(Stream::kStart, {.config = InstanceJson()}), R"({"code":200,"error":"","result":null})");
  DeviceSocket fresh(port_);
  fresh.Send(RoundFrame(1, 100));
  auto confirm = fresh.ReadFrame();
  ASSERT_TRUE(confirm && (*confirm)[26] == 3);
  EXPECT_EQ(Body(Stream::kRun, {.tableId = "uitd", .id = DeviceId(1), .serialNo = "after-restart",
                                .command = R"({"name":"查岗命令","params":{"查岗命令":{"timeout":10}}})"}),
            R"({"code":200,"error":"","result":null})");
  auto command = fresh.ReadFrame();
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)[26], 1);  // a control command from the centre
  std::printf(
      "manager restart drill: streams closed seen after %.2f s, a failed health check before the return; after the manager's return the 7 streams were open "
      "in %.2f s (bound waitTime + one health pass = %.2f s); start and run served\n",
      noticed, recovery, std::chrono::duration<double>(bound).count());

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(20s), 0);
}

}  // namespace
}  // namespace faults
