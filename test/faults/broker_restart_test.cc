// Broker restart while 100 devices send, at most once. The program publishes at quality of service 0:
// what its client has already handed to a broker that then dies (in the socket or the broker's queue) can
// vanish without any report, and nothing else may. So the drill claims: nothing arrives twice; every
// point accepted once the transport had seen the loss (kept in its offline buffer, sent when the broker
// is back) arrives, or is reported as a failure (/metrics, or the buffer's drop line); what is missing was
// accepted before the loss was seen, and lies within the last moments before the broker stopped.
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test/faults/drills.h"

namespace faults {
namespace {

constexpr int kDevices = kFleet;
// A device sends a frame every kPace: 2,000 points a second in all, so an outage of a few seconds stays
// well inside the transport's offline buffer (10,000 messages).
constexpr auto kPace = 50ms;

class BrokerRestartDrill : public PrivateBrokerDrill {};

// What happened to the frames of one round.
struct Round {
  int phase = 0;        // the broker's phase when the round was sent (see Phase)
  double sentAt = 0;    // seconds since the drill began
  int confirmed = 0;
};

enum Phase { kUp = 0, kStopping = 1, kLost = 2, kBack = 3 };

TEST_F(BrokerRestartDrill, EveryAcceptedPointArrivesOrIsReported) {
  // At most once explicitly: this drill checks what QoS 0 may lose and that nothing arrives twice.
  StartProgram({{"MQ.DELIVERY", "at-most-once"}});
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  std::vector<std::unique_ptr<DeviceSocket>> devices;
  for (int i = 1; i <= kDevices; ++i) {
    devices.push_back(std::make_unique<DeviceSocket>(port_));
    ASSERT_TRUE(devices.back()->connected());
  }

  const auto begin = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  std::atomic<int> phase{kUp};
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<Round> sent(3600);
  std::atomic<bool> answered{true};
  // The devices: one frame each per round, every frame's answer read before the next round.
  std::thread sender([&] {
    for (int r = 0; r < 3600 && !stop.load(); ++r) {
      const auto next = std::chrono::steady_clock::now() + kPace;
      sent[r].phase = phase.load();
      sent[r].sentAt = seconds();
      for (int i = 1; i <= kDevices; ++i) devices[i - 1]->Send(RoundFrame(i, r));
      for (int i = 1; i <= kDevices; ++i) {
        auto a = devices[i - 1]->ReadFrame();
        if (!a || (*a)[26] != 3 || ((*a)[2] | (*a)[3] << 8) != r) {
          answered = false;
          stop = true;
          break;
        }
        ++sent[r].confirmed;
      }
      rounds = r + 1;
      std::this_thread::sleep_until(next);
    }
  });
  auto waitRounds = [&](int n) { return e2e::WaitUntil([&] { return rounds.load() >= n || stop.load(); }); };
  auto logged = [&](const std::string& line, size_t n) {
    return e2e::WaitUntil([&] { return CountLines(program_->Output(), line) >= n; });
  };

  ASSERT_TRUE(waitRounds(20));
  phase = kStopping;
  const double stoppedAt = seconds();
  broker_.Stop();
  const bool lost = logged("MQTT Lost错误", 1);
  phase = kLost;
  const double lostAt = seconds();
  const int lostRound = rounds.load();
  waitRounds(lostRound + 20);  // a second of points into the offline buffer
  const bool restarted = broker_.Start();
  const bool reconnected = logged("MQTT 已连接", 2);
  phase = kBack;
  const double backAt = seconds();
  waitRounds(rounds.load() + 20);
  stop = true;
  sender.join();
  ASSERT_TRUE(lost && restarted && reconnected) << broker_.Log();
  ASSERT_TRUE(answered) << "a device's frame was not confirmed";

  // Every point accepted after the loss was seen, and the failures reported.
  std::set<std::string> afterLoss;
  std::map<std::string, int> roundOf;
  int accepted = 0;
  for (int r = 0; r < rounds.load(); ++r) {
    accepted += sent[r].confirmed;
    for (int i = 1; i <= kDevices; ++i) {
      roundOf[RoundKey(i, r)] = r;
      if (sent[r].phase >= kLost) afterLoss.insert(RoundKey(i, r));
    }
  }
  auto reported = [&] {
    const std::string out = program_->Output();
    size_t dropped = 0;
    static const std::regex drop(R"(MQTT 离线缓存已满: 丢弃=(\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), drop), end; it != end; ++it) dropped += std::stoul((*it)[1]);
    const double failed = Metric(Metrics(), R"(gbt_publish_failures_total{transport="mqtt"})");
    return dropped + static_cast<size_t>(std::max(0.0, failed));
  };
  std::map<std::string, int> arrived;
  auto collect = [&] {
    arrived = ArrivedPoints(inbox_->Messages());
    size_t missing = 0;
    for (const auto& k : afterLoss) missing += arrived.count(k) == 0;
    return missing;
  };
  EXPECT_TRUE(e2e::WaitUntil([&] { return collect() <= reported(); }, 60s))
      << collect() << " points accepted after the loss are missing, " << reported() << " reported";
  const size_t missingAfterLoss = collect();
  const size_t failures = reported();

  size_t twice = 0, missingBefore = 0;
  double earliestMissing = -1;
  for (const auto& [key, n] : arrived) twice += n > 1;
  for (const auto& [key, r] : roundOf) {
    if (arrived.count(key) || sent[r].phase >= kLost) continue;
    ++missingBefore;
    if (earliestMissing < 0 || sent[r].sentAt < earliestMissing) earliestMissing = sent[r].sentAt;
  }
  EXPECT_EQ(twice, 0u) << "points arrived twice";
  EXPECT_LE(missingAfterLoss, failures);
  // What the dying broker held was handed to it in the moments before it stopped; a point accepted long
  // before was delivered long before.
  if (missingBefore > 0) {
    EXPECT_GT(earliestMissing, stoppedAt - 2.0) << "a point accepted well before the stop is missing";
  }
  std::printf(
      "broker restart drill: devices=%d points sent=%d accepted=%d arrived=%zu missing=%zu (accepted before the loss "
      "was seen, earliest %.2f s before the stop) missing-after-loss=%zu reported=%zu duplicates=%zu; broker stopped "
      "at %.2f s, loss seen after %.2f s, back and reconnected after %.2f s more\n",
      kDevices, rounds.load() * kDevices, accepted, arrived.size(), missingBefore,
      missingBefore ? stoppedAt - earliestMissing : 0.0, missingAfterLoss, failures, twice, stoppedAt,
      lostAt - stoppedAt, backAt - lostAt);

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(20s), 0);
}

}  // namespace
}  // namespace faults
