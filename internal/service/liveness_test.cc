// Offline warnings of configured devices (server.offlineAfter): the state of one device through its
// checks at given times, and a server whose devices go silent, reconnect and speak again.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/service/client_test_fixture.h"
#include "internal/service/device_liveness.h"
#include "internal/service/heard_addresses.h"
#include "internal/service/server.h"
#include "pkg/base/timefmt.h"

namespace service {
namespace {

using testing::DeviceSocket;
using testing::Heartbeat;
using testing::kD1;
using testing::Observer;

// Records warnings and recoveries as "W <device>" and "R <device>" in the order published; while `fail`
// holds, every write fails as a broker that does not answer would.
class WarnApp final : public fakes::NullApp {
 public:
  explicit WarnApp(Observer& o) : o_(o) {}
  base::Status WriteWarning(const base::Context&, const entity::Warn& w) override {
    if (fail) return base::Errorf("broker unavailable");
    o_.Notify([&] {
      warns.push_back(w);
      log += (log.empty() ? "" : " ") + ("W " + w.TableDataId);
    });
    return base::Status();
  }
  base::Status WriteWarningRecovery(const base::Context&, const std::string& table, const std::string& id,
                                    const entity::WarnRecovery& r) override {
    if (fail) return base::Errorf("broker unavailable");
    o_.Notify([&] {
      recoveries.push_back({table, id, r});
      log += (log.empty() ? "" : " ") + ("R " + id);
    });
    return base::Status();
  }
  struct Recovery {
    std::string table, id;
    entity::WarnRecovery r;
  };
  std::atomic<bool> fail{false};
  std::vector<entity::Warn> warns;
  std::vector<Recovery> recoveries;
  std::string log;

 private:
  Observer& o_;
};

TEST(OfflineWarningIdTest, IsTheNameBasedUuidOfTableAndDevice) {
  // The same text in every process: uuid5(e3a6b803-3997-4bbb-bb33-baa3c58aebd1, "m1\0d1").
  EXPECT_EQ(OfflineWarningId("m1", "d1"), "cc80213e-34dd-57e2-b280-c230d9b04247");
  EXPECT_NE(OfflineWarningId("m1", "d1"), OfflineWarningId("m1d", "1"));
  EXPECT_NE(OfflineWarningId("m1", "d1"), OfflineWarningId("m2", "d1"));
}

base::Time At(int seconds) { return base::Time(std::chrono::seconds(1'700'000'000 + seconds)); }

// One device d1 (table m1), offline after 60 s; each step checks at `at` with d1 heard last at `heard`
// (none: never), publishes what is owed with writes failing or not, and expects the writes published so
// far.
TEST(DeviceLivenessTest, OneWarningAndOneRecoveryPerSilentSpell) {
  struct Step {
    int at;
    std::optional<int> heard;
    bool fail;
    std::string published;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"silent past offlineAfter: one warning, and no more while it stays silent",
       {{0, 0, false, ""}, {59, 0, false, ""}, {60, 0, false, "W d1"}, {120, 0, false, "W d1"},
        {600, 0, false, "W d1"}}},
      {"heard again: one recovery; silent again: a new warning",
       {{0, 0, false, ""}, {61, 0, false, "W d1"}, {70, 65, false, "W d1 R d1"}, {80, 75, false, "W d1 R d1"},
        {140, 75, false, "W d1 R d1 W d1"}}},
      {"never heard: warned once offlineAfter after the first check that found it configured",
       {{10, {}, false, ""}, {69, {}, false, ""}, {70, {}, false, "W d1"}, {400, {}, false, "W d1"},
        {410, 405, false, "W d1 R d1"}}},
      {"a failed warning is retried until published, then the recovery follows it",
       {{0, 0, false, ""}, {61, 0, true, ""}, {66, 0, true, ""}, {70, 65, true, ""}, {75, 65, false, "W d1 R d1"},
        {80, 65, false, "W d1 R d1"}}},
      {"a failed recovery is retried until published, once",
       {{0, 0, false, ""}, {61, 0, false, "W d1"}, {70, 65, true, "W d1"}, {75, 65, true, "W d1"},
        {80, 65, false, "W d1 R d1"}, {85, 65, false, "W d1 R d1"}}},
  };
  auto registry = NewBuiltinDevices();
  registry->AddDevice(base::Context(), testing::DeviceWith("m1", "d1", "10000000000a", {testing::TagOf("fire", 1, 1, 1, "fire")}));
  const BuiltinDevice* d1 = registry->GetDevice("d1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observer o;
    WarnApp app(o);
    DeviceLiveness liveness(app, std::chrono::seconds(60));
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      HeardTimes heard;
      if (s.heard) heard[d1] = At(*s.heard);
      liveness.check(At(s.at), *registry, heard);
      app.fail = s.fail;
      liveness.publishOwed();
      EXPECT_EQ(app.log, s.published);
    }
    // Every write is the device's own and names the same warning.
    for (const entity::Warn& w : app.warns) {
      EXPECT_EQ(w.ID, OfflineWarningId("m1", "d1"));
      EXPECT_EQ(w.TableId, "m1");
      EXPECT_EQ(w.TableDataId, "d1");
      EXPECT_EQ(w.Desc.rfind("设备离线: 设备表=m1,设备=d1,设备地址=10000000000A. ", 0), 0u) << w.Desc;
    }
    for (const auto& r : app.recoveries) {
      EXPECT_EQ(r.table, "m1");
      EXPECT_EQ(r.id, "d1");
      EXPECT_EQ(r.r.ID, std::vector<std::string>{OfflineWarningId("m1", "d1")});
      EXPECT_TRUE(r.r.Data.Time.has_value());
    }
  }
}

TEST(DeviceLivenessTest, TheWarningSaysWhenTheDeviceWasLastHeardAndTheRecoveryWhenItCameBack) {
  Observer o;
  WarnApp app(o);
  auto registry = NewBuiltinDevices();
  registry->AddDevice(base::Context(), testing::DeviceWith("m1", "d1", "10000000000a", {testing::TagOf("fire", 1, 1, 1, "fire")}));
  const BuiltinDevice* d1 = registry->GetDevice("d1");
  DeviceLiveness liveness(app, std::chrono::minutes(5));
  liveness.check(At(0), *registry, {{d1, At(0)}});
  EXPECT_TRUE(liveness.check(At(301), *registry, {{d1, At(0)}}));
  EXPECT_EQ(liveness.publishOwed(), 0u);
  ASSERT_EQ(app.warns.size(), 1u);
  EXPECT_EQ(app.warns[0].Desc, "设备离线: 设备表=m1,设备=d1,设备地址=10000000000A. 最后收到数据的时间 " +
                                   base::FormatDateTime(At(0)) + ", 超过 5m0s 未收到数据");
  EXPECT_EQ(app.warns[0].Time, At(301));
  EXPECT_FALSE(liveness.check(At(302), *registry, {{d1, At(0)}}));
  EXPECT_TRUE(liveness.check(At(310), *registry, {{d1, At(305)}}));
  liveness.publishOwed();
  ASSERT_EQ(app.recoveries.size(), 1u);
  EXPECT_EQ(app.recoveries[0].r.Data.Time, At(305));
}

// A connection's addresses each keep the arrival of their own last frame: the one heard last takes the
// connection's latest arrival, the others the arrival of their last frame before the change.
TEST(HeardAddressesTest, EachAddressKeepsItsOwnLastArrival) {
  HeardAddresses heard(2);
  std::optional<base::Time> latest;
  auto times = [&] {
    std::map<std::string, int> got;
    heard.each([&] { return latest; }, [&](std::string_view a, base::Time t) {
      got[std::string(a)] = static_cast<int>((t - At(0)) / std::chrono::seconds(1));
    });
    return got;
  };
  heard.heard("10000000000a", At(1), std::nullopt);  // A's frames at 1, 2, 3
  latest = At(3);
  EXPECT_EQ(times(), (std::map<std::string, int>{{"10000000000A", 3}}));
  heard.heard("200000000000", At(5), latest);  // then B's at 5 and 9
  latest = At(9);
  EXPECT_EQ(times(), (std::map<std::string, int>{{"10000000000A", 3}, {"200000000000", 9}}));
  heard.heard("10000000000a", At(10), latest);  // A again at 10: B keeps 9
  latest = At(10);
  EXPECT_EQ(times(), (std::map<std::string, int>{{"10000000000A", 10}, {"200000000000", 9}}));
  heard.heard("300000000000", At(12), latest);  // C takes the place of B, heard longest ago
  latest = At(12);
  EXPECT_EQ(times(), (std::map<std::string, int>{{"10000000000A", 10}, {"300000000000", 12}}));
}

class LivenessServerTest : public testing::LinkTest {
 protected:
  std::shared_ptr<TcpServer> serverWith(ConnectionLimits limits) {
    auto s = NewServer(0, std::span<const uint8_t, 6>(testing::kCentre.data(), 6), 1, 0, warnApp_, devices_, *loop_,
                       limits);
    EXPECT_TRUE(s->start(base::Context()).ok());
    return s;
  }
  std::string published() { return observer_.Read<std::string>([&] { return warnApp_.log; }); }
  bool publishedNow(const std::string& log) {
    return observer_.WaitUntil([&] { return warnApp_.log == log; });
  }

  WarnApp warnApp_{observer_};
};

// d1 talks, goes silent, reconnects without a word, then speaks on the new connection; d2 never connects.
TEST_F(LivenessServerTest, SilentDevicesAreWarnedOnceAndRecoverOnceHeard) {
  auto server = serverWith({.offlineAfter = std::chrono::milliseconds(300)});
  {
    DeviceSocket device(server->localPort());
    device.Send(Heartbeat(1));
    ASSERT_TRUE(device.ReadFrame().has_value());
    ASSERT_TRUE(observer_.WaitUntil([&] { return warnApp_.warns.size() == 2; }));
    EXPECT_EQ(observer_.Read<std::string>([&] { return warnApp_.warns[0].TableId + warnApp_.warns[1].TableId; }),
              "m1m1");
  }
  const std::string warned = published();
  EXPECT_TRUE(warned == "W d1 W d2" || warned == "W d2 W d1") << warned;
  // Reconnecting without a frame, past several checks: nothing new.
  DeviceSocket again(server->localPort());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(published(), warned);
  again.Send(Heartbeat(2));
  ASSERT_TRUE(again.ReadFrame().has_value());
  ASSERT_TRUE(publishedNow(warned + " R d1"));
  const auto recovery = observer_.Read<WarnApp::Recovery>([&] { return warnApp_.recoveries.at(0); });
  EXPECT_EQ(recovery.table, "m1");
  EXPECT_EQ(recovery.r.ID, std::vector<std::string>{OfflineWarningId("m1", "d1")});
  server->stop();
}

// A device heard on a connection that heard another one since is judged by its own last frame.
TEST_F(LivenessServerTest, EveryAddressAConnectionHeardCountsNotOnlyItsLast) {
  auto server = serverWith({.offlineAfter = std::chrono::milliseconds(600)});
  DeviceSocket device(server->localPort());
  for (int i = 0; i < 6; ++i) {  // d1 and d2 take turns on one connection, d2 last
    device.Send(Heartbeat(static_cast<uint16_t>(2 * i), kD1));
    ASSERT_TRUE(device.ReadFrame().has_value());
    device.Send(Heartbeat(static_cast<uint16_t>(2 * i + 1), testing::kD2));
    ASSERT_TRUE(device.ReadFrame().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(published(), "");
  // d2 goes on alone: d1 is warned, d2 is not.
  for (int i = 0; i < 10; ++i) {
    device.Send(Heartbeat(static_cast<uint16_t>(20 + i), testing::kD2));
    ASSERT_TRUE(device.ReadFrame().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(publishedNow("W d1")) << published();
  server->stop();
}

TEST_F(LivenessServerTest, OffByDefault) {
  // Checks every 25 ms (for the first-frame timeout) well past any offline time: no warning.
  auto server = serverWith({.firstFrameTimeout = std::chrono::milliseconds(100)});
  DeviceSocket silent(server->localPort());
  EXPECT_TRUE(silent.ReadsEndOfStream());
  ASSERT_TRUE(observer_.WaitUntil([&] { return recorder_->CountPrefix("WARN 客户端连接: 关闭 ") > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(published(), "");
  server->stop();
}

}  // namespace
}  // namespace service
