// Garbage devices: a hundred connections send random bytes, truncated frames, frames with a wrong
// length field and frames with a wrong checksum, while ten normal devices send their frames. The normal
// devices keep being answered and their points published, nothing crashes, and every bad frame is logged
// but rate-limited: a connection writes the first bad frame of an interval in full and the others of
// the interval as one count, so the log cannot be flooded.
#include <atomic>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test/faults/drills.h"

namespace faults {
namespace {

constexpr int kNormal = 10;
constexpr int kGarbage = 100;
constexpr int kRounds = 240;  // longer than one log interval, so counts are also written while connections live
constexpr auto kPace = 50ms;                  // a normal device's frame every 50 ms
constexpr auto kGarbagePace = 20ms;           // each garbage connection's piece every 20 ms
constexpr double kLogInterval = 10.0;         // seconds: the connection's bad-frame log interval

class GarbageDevicesDrill : public e2e::DriverFixture {
 protected:
  std::string InstanceJson() override { return DevicesInstance(kNormal); }
};

// The next piece garbage connection `kind` sends: 0 random bytes, 1 a frame cut short, 2 a frame whose
// length field is wrong, 3 a frame with a wrong checksum.
std::vector<uint8_t> Garbage(int kind, std::mt19937& rng, int n) {
  auto frame = RoundFrame(1 + n % kNormal, n % 3600);
  switch (kind) {
    case 0: {
      std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(1, 300)(rng));
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      return bytes;
    }
    case 1:
      frame.resize(std::uniform_int_distribution<size_t>(2, frame.size() - 1)(rng));
      return frame;
    case 2:
      frame[24] = static_cast<uint8_t>(frame[24] + std::uniform_int_distribution<int>(1, 200)(rng));
      return frame;
    default:
      frame[frame.size() - 3] = static_cast<uint8_t>(frame[frame.size() - 3] + 1);
      return frame;
  }
}

TEST_F(GarbageDevicesDrill, NormalDevicesAreServedAndBadFramesLoggedWithinBounds) {
  StartProgram();
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));

  std::atomic<bool> stop{false};
  std::atomic<size_t> garbageConnections{0}, garbageBytes{0};
  // Four threads of 25 garbage connections; a connection the program ends is replaced by a new one.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      std::vector<std::unique_ptr<DeviceSocket>> conns(kGarbage / 4);
      for (int n = 0; !stop.load(); ++n) {
        const auto next = std::chrono::steady_clock::now() + kGarbagePace;
        for (size_t c = 0; c < conns.size(); ++c) {
          if (!conns[c] || !conns[c]->connected()) {
            conns[c] = std::make_unique<DeviceSocket>(port_);
            ++garbageConnections;
          }
          auto piece = Garbage(static_cast<int>((t * conns.size() + c) % 4), rng, n);
          if (::send(conns[c]->fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
              errno != EAGAIN) {
            conns[c].reset();  // ended by the program: replaced on the next turn
            continue;
          }
          garbageBytes += piece.size();
        }
        std::this_thread::sleep_until(next);
      }
    });
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<DeviceSocket>> normal;
  for (int i = 1; i <= kNormal; ++i) normal.push_back(std::make_unique<DeviceSocket>(port_));
  std::set<std::string> expected;
  int answered = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto next = std::chrono::steady_clock::now() + kPace;
    for (int i = 1; i <= kNormal; ++i) normal[i - 1]->Send(RoundFrame(i, r));
    for (int i = 1; i <= kNormal; ++i) {
      auto a = normal[i - 1]->ReadFrame();
      ASSERT_TRUE(a && (*a)[26] == 3 && ((*a)[2] | (*a)[3] << 8) == r) << "device " << i << " round " << r;
      ++answered;
      expected.insert(RoundKey(i, r));
    }
    std::this_thread::sleep_until(next);
  }
  stop = true;
  for (auto& s : senders) s.join();  // their sockets close as the threads end
  normal.clear();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Every normal point arrives.
  std::set<std::string> arrived;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    arrived.clear();
    for (const mq::testing::Received& m : inbox_->Messages()) {
      if (auto key = PointKey(m.topic, m.payload); expected.count(key)) arrived.insert(key);
    }
    return arrived.size() == expected.size();
  })) << arrived.size() << " of " << expected.size() << " points arrived";

  // Once every connection has ended its summary is written: the lines account for every bad frame the
  // program counted, and there are at most two a connection per interval.
  ASSERT_TRUE(e2e::WaitUntil([&] { return Metric(Metrics(), "gbt_device_connections_open") == 0; }));
  const std::string page = Metrics();
  const double counted = Metric(page, R"(gbt_frames_received_total{outcome="bad_checksum"})") +
                         Metric(page, R"(gbt_frames_received_total{outcome="unparsable"})") +
                         Metric(page, R"(gbt_frames_received_total{outcome="unsupported_type"})");
  // The program writes its standard output in batches, up to 100 ms after a line: the last connections'
  // lines may land after the gauge has read 0.
  size_t full = 0, summaries = 0, summarised = 0;
  e2e::WaitUntil([&] {
    const std::string out = program_->Output();
    full = CountLines(out, "解析客户端数据失败") + CountLines(out, "解析客户端数据中的应用数据单元信息失败");
    summaries = summarised = 0;
    static const std::regex summary(R"(另有 (\d+) 个无效数据包未逐条记录)");
    for (std::sregex_iterator it(out.begin(), out.end(), summary), end; it != end; ++it) {
      ++summaries;
      summarised += std::stoul((*it)[1]);
    }
    return static_cast<double>(full + summarised) >= counted;
  }, 5s);
  const size_t connections = garbageConnections.load();
  EXPECT_GT(counted, 0);
  EXPECT_EQ(static_cast<double>(full + summarised), counted) << full << " logged, " << summarised << " counted in lines";
  EXPECT_LE(full + summaries, static_cast<size_t>(2 * connections * (1 + elapsed / kLogInterval)));
  std::printf(
      "garbage devices drill: %d normal devices, %d frames answered of %d, %zu of %zu points arrived; %zu garbage "
      "connections sent %zu bytes in %.1f s; %.0f bad frames counted, logged as %zu full lines + %zu summary lines "
      "(%zu frames counted in them); program alive\n",
      kNormal, answered, kNormal * kRounds, arrived.size(), expected.size(), connections, garbageBytes.load(), elapsed,
      counted, full, summaries, summarised);

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(20s), 0);
}

}  // namespace
}  // namespace faults
