// Connection storm: thousands of devices connect, send a frame and drop abruptly (a reset, as when a
// site loses power), three times over. Afterwards the program has as many threads and open descriptors
// as at rest before, and its resident memory is where a storm leaves it: nothing is kept per connection
// once it is gone.
//
// Memory under the sanitizers: AddressSanitizer's quarantine keeps up to 256 MiB of freed memory to catch
// late uses, so the program runs this drill without it (the other tests keep it); and its allocator, like
// its shadow memory, keeps what a peak of 5,000 connections needed: measured from an idle start, +35 %
// after a first storm, +55 % after a second, then flat. So after a warm-up storm the drill's three storms
// must leave the program within 10 % of where the first of them left it: a connection that leaves
// anything behind shows as growth from storm to storm (leaks nothing refers to are LeakSanitizer's, at
// the program's exit).
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "test/faults/drills.h"

namespace faults {
namespace {

constexpr int kDevices = 5000;
constexpr int kStorms = 3;
// Devices connect in batches: each batch's sockets are open at once (both ends in this machine's
// descriptor table), and the program's two cores take them in turn with the test's.
constexpr int kBatch = 500;

class ConnectionStormDrill : public e2e::DriverFixture {
 protected:
  std::string InstanceJson() override { return DevicesInstance(1); }

  // Waits until the program has no device connection left and its threads and descriptors hold still
  // (the scrape's own connection closed); then its threads, descriptors and memory.
  ProcessFigures Settled() {
    EXPECT_TRUE(e2e::WaitUntil([&] { return Metric(Metrics(), "gbt_device_connections_open") == 0; }, 60s));
    ProcessFigures last = Figures(program_->pid());
    e2e::WaitUntil([&] {
      std::this_thread::sleep_for(100ms);
      const ProcessFigures now = Figures(program_->pid());
      const bool still = now.threads == last.threads && now.descriptors == last.descriptors;
      last = now;
      return still;
    });
    return last;
  }

  // kDevices devices in batches: each connects and sends a frame; half of them read the answer, the
  // other half are gone before it comes; then all reset their connections. Returns the answers read.
  size_t Storm(int storm) {
    size_t answers = 0;
    for (int first = 0; first < kDevices; first += kBatch) {
      std::vector<std::unique_ptr<DeviceSocket>> batch;
      for (int i = first; i < first + kBatch; ++i) {
        batch.push_back(std::make_unique<DeviceSocket>(port_));
        EXPECT_TRUE(batch.back()->connected()) << "device " << i << " of storm " << storm;
        batch.back()->Send(RoundFrame(1 + i % 9999, storm));
      }
      for (int i = 0; i < kBatch; i += 2) {
        auto a = batch[i]->ReadFrame();
        EXPECT_TRUE(a) << "device " << first + i << " of storm " << storm << " got no answer";
        answers += a.has_value();
      }
      for (auto& d : batch) Drop(*d);
    }
    return answers;
  }
};

TEST_F(ConnectionStormDrill, ThreadsDescriptorsAndMemoryComeBack) {
  const rlim_t limit = RaiseDescriptorLimit();
  ASSERT_GE(limit, static_cast<rlim_t>(2 * kBatch + 256)) << "descriptor limit too low for a batch";
  const char* asan = std::getenv("ASAN_OPTIONS");
  StartProgram({{"LOG.LEVEL", "3"}, {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  // At rest: one device served first (what the first connection creates once is there before the
  // count), and the start request's handler thread gone (it ends after 10 s idle).
  {
    DeviceSocket warm(port_);
    warm.Send(RoundFrame(1, 0));
    ASSERT_TRUE(warm.ReadFrame());
  }
  const size_t busy = Settled().threads;
  e2e::WaitUntil([&] { return Figures(program_->pid()).threads < busy; }, 15s);
  const ProcessFigures before = Settled();

  const auto start = std::chrono::steady_clock::now();
  size_t answers = Storm(0);
  const size_t warmRss = Settled().rssKiB;
  std::vector<size_t> rssAfter;  // KiB, once each storm's connections are gone
  for (int storm = 1; storm <= kStorms; ++storm) {
    answers += Storm(storm);
    rssAfter.push_back(Settled().rssKiB);
  }
  const double storming = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A connection's last handlers finish on the loop's threads just after it is counted out.
  e2e::WaitUntil([&] {
    ProcessFigures now = Figures(program_->pid());
    return now.threads == before.threads && now.descriptors == before.descriptors;
  });
  const ProcessFigures after = Figures(program_->pid());
  const double accepted = Metric(Metrics(), "gbt_device_connections_accepted_total");
  std::printf(
      "connection storm drill: 1 + %d storms of %d devices in batches of %d (%d connections, %zu answers read) in "
      "%.1f s, %.0f accepted; threads %zu -> %zu, descriptors %zu -> %zu; RSS %zu KiB at rest, %zu KiB after the "
      "warm-up storm, %zu / %zu / %zu KiB after each storm, %zu KiB at the end (%+.1f %% of the first storm, %+.1f %% "
      "of rest)\n",
      kStorms, kDevices, kBatch, (kStorms + 1) * kDevices, answers, storming, accepted, before.threads, after.threads,
      before.descriptors, after.descriptors, before.rssKiB, warmRss, rssAfter[0], rssAfter[1], rssAfter[2],
      after.rssKiB, 100.0 * (static_cast<double>(after.rssKiB) / static_cast<double>(rssAfter[0]) - 1),
      100.0 * (static_cast<double>(after.rssKiB) / static_cast<double>(before.rssKiB) - 1));
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_LE(after.rssKiB, rssAfter[0] * 11 / 10) << "resident memory grew from storm to storm";
  EXPECT_EQ(accepted, 1 + 1 + (kStorms + 1) * kDevices);  // the readiness probe, the first device

  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(30s), 0);
}

}  // namespace
}  // namespace faults
