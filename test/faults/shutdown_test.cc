// Shutdown mid-stream, in both delivery modes: 100 devices send pipelined frames (so some are being mapped
// or delivered) when the program gets SIGTERM, and read the answers that still come until their
// connections close. The program stops reading its devices first, lets the frames it had accepted finish,
// and only then closes its broker connection. So the drill claims: every frame confirmed before the exit
// has its point at the subscriber, the stop's line reports no frame abandoned, and the program exits with
// status 0.
#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/faults/drills.h"

namespace faults {
namespace {

class ShutdownDrill : public PrivateBrokerDrill, public ::testing::WithParamInterface<std::string> {};

TEST_P(ShutdownDrill, EveryConfirmedFrameArrivesAndNothingIsAbandoned) {
  StartProgram({{"MQ.DELIVERY", GetParam()}});
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  // 20,000 frames a second offered, more than the program takes, so each device has its window of frames
  // queued, being mapped or being delivered whenever the signal comes.
  ResendingDevices devices(port_, {.pace = 5ms, .window = 16});
  ASSERT_TRUE(devices.connected());
  devices.Start();
  ASSERT_TRUE(e2e::WaitUntil([&] { return devices.figures().confirmed >= 20 * kFleet; }));

  const double signalAt = devices.Now();
  const size_t awaitingAtSignal = devices.figures().awaiting;
  program_->Signal(SIGTERM);
  const std::optional<int> status = program_->Wait(30s);
  const double exitedAt = devices.Now();
  EXPECT_TRUE(e2e::WaitUntil([&] { return devices.figures().closed == kFleet; }))
      << devices.figures().closed << " device connections closed";
  devices.Stop();
  EXPECT_EQ(status, 0);

  const std::string out = program_->Output();
  static const std::regex stopLine(R"(关闭服务: 停止接收设备数据, 未送达即放弃的数据包=(\d+))");
  std::smatch m;
  const bool logged = std::regex_search(out, m, stopLine);
  EXPECT_TRUE(logged) << "no stop line";
  const std::string abandoned = logged ? m[1].str() : "?";
  EXPECT_EQ(abandoned, "0") << "frames abandoned at the stop";

  const ResendingDevices::Figures f = devices.figures();
  const std::vector<ResendingDevices::Sent> frames = devices.frames();
  std::map<std::string, int> arrived;
  ConfirmedDelivery d;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    arrived = ArrivedPoints(inbox_->Messages());
    d = CheckConfirmed(frames, arrived);
    return d.missing == 0;
  })) << d.missing << " frames confirmed before the exit have no point at the subscriber, among them "
      << ::testing::PrintToString(d.firstMissing);
  EXPECT_EQ(f.strange, 0u) << "answers that confirm no frame sent";
  size_t afterSignal = 0;
  for (const auto& s : frames) afterSignal += s.answers > 0 && s.confirmedAt >= signalAt;
  std::printf(
      "shutdown drill (%s): devices=%d frames sent=%zu confirmed=%zu (%zu after the signal) awaiting at the signal=%zu "
      "unanswered at the exit=%zu resends=%zu; points arrived=%zu missing=%zu duplicates=%zu; exit status %d %.2f s "
      "after the signal, abandoned=%s\n",
      GetParam().c_str(), kFleet, f.sent, f.confirmed, afterSignal, awaitingAtSignal, f.sent - f.confirmed, f.resent,
      arrived.size(), d.missing, d.duplicates, status.value_or(-1), exitedAt - signalAt, abandoned.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, ShutdownDrill, ::testing::Values("at-most-once", "at-least-once"),
                         [](const auto& p) {
                           std::string name = p.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace faults
