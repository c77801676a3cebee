/*
 * Runs PointMapper::sendPoints over hand-built decoded entries and compares the points, events and
 * log lines that come out with a table of expected text. Small builders make one entry of each
 * kind, and a fixture registers two devices and hands the mapper an app that records writes and a
 * logger that records lines. One fixture serves the whole table, so the recordings pile up from
 * case to case and each case judges only what was added since it began. A frame's writes are
 * counted on a local object that is read straight after the call, so they must all have ended by
 * then.
 */
#include "internal/service/points.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/service/client_test_fixture.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/decoders_bff.h"
#include "pkg/protocol/decoders_uitd.h"

namespace service {
namespace {

using protocol::DataUnitType;
using testing::LogRecorder;
using testing::Observer;
using testing::RecordingApp;
using testing::TagOf;
using testing::DeviceWith;

// 2026-12-15 with 123456 µs: points carry 123 ms.
const base::Time kTime{std::chrono::microseconds(1'765'800'000'123'456)};
// kTime in whole milliseconds, with the last 456 µs cut off: 1765800000123456 / 1000 gives
// 1765800000123. Points and events are both expected to carry this value.
constexpr int64_t kMillis = 1'765'800'000'123;

// Sets both flags because d1 has a tag for each: one entry at system 1/1 must become one point
// with two fields, not two points.
protocol::EntryPtr systemEntry(int st, int sa, bool fire, bool fault) {
  auto e = std::make_shared<protocol::BuildingSystemStateEntry>(protocol::DataUnitBFFSystemState,
                                                                protocol::SystemType(st), sa, kTime);
  e->Fire = fire;
  e->Fault = fault;
  return e;
}

// Component address 0000000n, so n must be a single digit to keep eight characters. Only
// component(5) gives 00000005, the address that d1 has a component tag for.
protocol::EntryPtr component(int n) {
  auto e = std::make_shared<protocol::BuildingComponentStateEntry>(
      static_cast<DataUnitType>(2), protocol::SystemType(1), 1, protocol::ComponentType(31), fmt::format("0000000{}", n),
      kTime);
  e->Fire = true;
  return e;
}

// Differs from d1's analog tag in letter case twice: the address is 0a0b0c0d against 0A0B0C0D and
// the name is temperature against Temperature.
protocol::EntryPtr analog() {
  auto e = std::make_shared<protocol::BuildingComponentAnalogValueEntry>(
      static_cast<DataUnitType>(3), protocol::SystemType(1), 1, protocol::ComponentType(31), "0a0b0c0d", kTime);
  e->Analogs["temperature"] = 215;
  return e;
}

protocol::EntryPtr uitd(bool fire) {
  auto e = std::make_shared<protocol::UITDRunningStateEntry>(static_cast<DataUnitType>(21), kTime);
  e->Fire = fire;
  return e;
}

// Time is set by hand because sendEvents reads it for the event's timestamp. Reset alone is
// switched on, so a flag filed under the wrong key shows in the expected map.
protocol::EntryPtr bffOperation() {
  auto e = std::make_shared<protocol::BFFSystemOperationRecordEventEntry>();
  e->Time = kTime;
  e->Reset = true;
  return e;
}

protocol::EntryPtr uitdOperation() {
  auto e = std::make_shared<protocol::UITDOperationRecordEventEntry>();
  e->Time = kTime;
  e->SelfCheck = true;
  return e;
}

// "table/id@ms tag=value tag=value", fields sorted by tag id.
std::string describe(const entity::Point& p) {
  // Sorting makes the expected text independent of the order in which the entry hands out its
  // values.
  std::vector<std::string> fields;
  for (const auto& f : p.Fields) fields.push_back(fmt::format("{}={}", f.Tag.ID, f.Value));
  std::sort(fields.begin(), fields.end());
  return fmt::format("{}/{}@{} {}", p.Table, p.ID, p.UnixTime, fmt::join(fields, " "));
}

// Counts a frame's writes in a test: whether they have all ended, and whether all were delivered.
class TestWrites final : public FrameWrites {
 public:
  bool finished = false;
  bool delivered = false;

 protected:
  // Only notes the outcome and does not delete the object, which lives on the test's stack and is
  // read afterwards.
  void Finish(bool ok) noexcept override {
    finished = true;
    delivered = ok;
  }
};

std::string describe(const entity::Event& e) {
  return fmt::format("{}/{}@{} {} {}", e.Table, e.ID, e.UnixTime, e.EventID, e.Data);
}

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug lines must be enabled here: sendEntries writes its missing-tag lines only at that
    // level, and several cases expect them.
    logger::SetDefault(logger::NewLogger(recorder_, true, 5));
    auto devices = NewBuiltinDevices();
    devices->AddDevice(base::Context(),
                       DeviceWith("m1", "d1", "10000000000a",
                              {TagOf("sys-fire", 1, 1, 1, "fire"), TagOf("sys-fault", 1, 1, 1, "fault"),
                               TagOf("comp5-fire", 2, 1, 1, "fire", 31, "00000005"),
                               TagOf("analog-temp", 3, 1, 1, "Temperature", 31, "0A0B0C0D"),
                               TagOf("uitd-fire", 21, 0, 0, "fire")}));
    // d2 has no fire tag and none for operation records. The event cases use it to show that
    // events are sent without a tag, and uitd(true) leaves it with state=false alone.
    devices->AddDevice(base::Context(), DeviceWith("m2", "d2", "200000000000", {TagOf("uitd-state", 21, 0, 0, "state")}));
    mapper_.devices = devices;
    // mapper_ was built with the fixture, before SetUp replaced the default logger, so both of its
    // loggers are set again to write to recorder_.
    mapper_.log = logger::Default();
    mapper_.ctxLog = logger::Default();
  }
  // saved_ was taken when the fixture was built, before SetUp. Putting it back keeps later tests
  // from logging into this fixture's recorder.
  void TearDown() override { logger::SetDefault(saved_); }

  // Fills in only the source address and the data unit type, the two parts of the PDU that the
  // mapping reads. The type is a plain number so that an unknown one, such as 9, can be passed.
  protocol::PDU frame(std::string source, uint8_t type) {
    protocol::PDU pdu;
    pdu.Control.SourceAddress = std::move(source);
    pdu.Data.Identifier = static_cast<DataUnitType>(type);
    return pdu;
  }

  // Declared first because recorder_ and app_ are built on it; being destroyed in reverse order,
  // they go before it does.
  Observer observer_;
  std::shared_ptr<LogRecorder> recorder_ = std::make_shared<LogRecorder>(observer_);
  logger::Logger saved_ = logger::Default();
  RecordingApp app_{observer_};
  PointMapper mapper_{.app = &app_};
};

TEST_F(MappingTest, EntriesBecomePointsAndEvents) {
  struct Case {
    std::string name;
    std::string source;
    uint8_t type;
    protocol::EntryList entries;
    std::vector<std::string> points;
    std::vector<std::string> events;
    std::vector<std::string> logs;  // lines that must have been written (beside others)
    // Picks the points whose write fails; left empty, no failure is expected and the frame must
    // count as delivered.
    std::function<bool(const entity::Point&)> failPoint = {};
  };
  const std::string kNone = "WARN 发送建筑消防设施系统数据: 设备地址=999999999999,系统类型=1,系统地址=1. 未找到设备";
  // The second case spells the source address with a capital A and still expects d1, registered as
  // 10000000000a, so device addresses must match whatever their letter case.
  std::vector<Case> cases = {
      {"only the configured system is published", "10000000000a", 1, {systemEntry(1, 0, true, false), systemEntry(1, 1, true, false)},
       {fmt::format("m1/d1@{} sys-fault=false sys-fire=true", kMillis)}, {},
       {"DEBUG 发送建筑消防设施系统数据: 设备表=m1,设备=d1,系统类型=1,系统地址=0. 未找到数据点 'fire'"}},
      {"one point with both configured fields, stamped in milliseconds", "10000000000A", 1, {systemEntry(1, 1, false, true)},
       {fmt::format("m1/d1@{} sys-fault=true sys-fire=false", kMillis)}, {}, {}},
      {"of ten components only the fifth has tags", "10000000000a", 2,
       {component(0), component(1), component(2), component(3), component(4), component(5), component(6),
        component(7), component(8), component(9)},
       {fmt::format("m1/d1@{} comp5-fire=true", kMillis)}, {},
       {"DEBUG 发送建筑消防设施部件数据: 设备地址=10000000000a,系统类型=1,系统地址=1,部件类型=31,部件地址=00000004. 未找到数据点 fire"}},
      {"an unknown address warns once per entry and publishes nothing", "999999999999", 1,
       {systemEntry(1, 1, true, false), systemEntry(1, 1, false, false)}, {}, {}, {kNone, kNone}},
      {"the device's own fire flag reaches the transmission-device tag", "10000000000a", 21, {uitd(true)},
       {fmt::format("m1/d1@{} uitd-fire=true", kMillis)}, {}, {}},
      {"an analog tag differing only in letter case receives nothing", "10000000000a", 3, {analog()}, {}, {},
       {"DEBUG 发送建筑消防设施部件数据: 设备地址=10000000000a,系统类型=1,系统地址=1,部件类型=31,部件地址=0a0b0c0d. 未找到数据点 "
        "temperature"}},
      {"facility operation records need no tag", "200000000000", 4, {bffOperation()}, {},
       {fmt::format("m2/d2@{} BuildingFireFlightDeviceOperationRecord map[confirm:false eliminateAlarm:false "
                    "manualAlarm:false operationTime:{} operator:0 reset:true reverse:false selfCheck:false "
                    "silencer:false testOp:false]",
                    kMillis, base::FormatDateTime(kTime))},
       {}},
      {"device operation records need no tag", "200000000000", 24, {uitdOperation()}, {},
       {fmt::format("m2/d2@{} UserInfoTransferDeviceOperationRecord map[eliminateAlarm:false inspectWorkResp:false "
                    "manualAlarm:false operationTime:{} operator:0 reset:false reverse:false selfCheck:true "
                    "silencer:false testOp:false]",
                    kMillis, base::FormatDateTime(kTime))},
       {}},
      {"a failed write loses that entry only", "10000000000a", 1, {systemEntry(1, 1, true, false), systemEntry(1, 1, false, true)},
       {fmt::format("m1/d1@{} sys-fault=true sys-fire=false", kMillis)}, {},
       {fmt::format("WARN 发送建筑消防设施系统数据: 设备表=m1,设备=d1,系统类型=1,系统地址=1. 发送数据失败, "
                    "{{Table:m1 ID:d1 CID: Fields:[{{Tag:{{ID:sys-fault Name:}} Value:false}} {{Tag:{{ID:sys-fire Name:}} "
                    "Value:true}}] UnixTime:{} FieldTypes:map[]}}, broker unavailable",
                    kMillis)},
       [](const entity::Point& p) { return std::any_of(p.Fields.begin(), p.Fields.end(), [](const entity::Field& f) {
         // The first entry has fire=true and fails; the second has fire=false and must still be
         // published.
         return f.Tag.ID == "sys-fire" && f.Value == entity::Any(true);
       }); }},
      {"each kind names an unknown address in its own words", "999999999999", 2, {component(4)}, {}, {},
       {"WARN 发送建筑消防设施部件数据: 未找到地址 '999999999999' 对应的设备"}},
      {"a device entry from an unknown address", "999999999999", 21, {uitd(true)}, {}, {},
       {"WARN 发送数据: 设备地址=999999999999. 未找到设备"}},
      {"a device entry's values without a tag are named in the debug log", "200000000000", 21, {uitd(true)},
       {fmt::format("m2/d2@{} uitd-state=false", kMillis)}, {},
       {"DEBUG 发送用户信息传输装置数据: 设备表=m2,设备=d2,设备地址=200000000000. 未配置用户信息传输装置数据点 'fire'"}},
      {"an unknown data unit type is a warning", "10000000000a", 9, {uitd(true)}, {}, {},
       {"WARN 未知的数据单元类型标识符: 9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned for every case, so an empty function also clears the predicate of the case before.
    app_.failPoint = c.failPoint;
    // The sizes before the call mark where this case's records start: the first case publishes one
    // point, so the second starts at index 1.
    size_t points0 = observer_.Read<size_t>([&] { return app_.points().size(); });
    size_t events0 = observer_.Read<size_t>([&] { return app_.events().size(); });
    size_t logs0 = observer_.Read<size_t>([&] { return recorder_->lines().size(); });
    TestWrites writes;
    mapper_.sendPoints(base::Context(), frame(c.source, c.type), c.entries, writes);
    // Releases the count the mapping holds for itself, and so must follow sendPoints. With one
    // write the count goes 1, 2, 1 and reaches 0 here; with none it drops from 1 to 0 and Finish
    // still runs.
    writes.Ended(true);
    EXPECT_TRUE(writes.finished);
    // Unknown addresses, missing tags and unknown types all count as delivered. A failure makes
    // this false only if it arrives through Done; an error returned by WritePointsAsync is logged
    // but counted as delivered.
    EXPECT_EQ(writes.delivered, c.failPoint == nullptr);
    observer_.Read<int>([&] {
      std::vector<std::string> points, events;
      for (size_t i = points0; i < app_.points().size(); ++i) points.push_back(describe(app_.points()[i]));
      for (size_t i = events0; i < app_.events().size(); ++i) events.push_back(describe(app_.events()[i]));
      EXPECT_EQ(points, c.points);
      EXPECT_EQ(events, c.events);
      std::vector<std::string> logs(recorder_->lines().begin() + static_cast<ptrdiff_t>(logs0), recorder_->lines().end());
      for (const std::string& want : c.logs) {
        // Compares how often each line occurs, not just whether it does: kNone is listed twice for
        // two entries, so one or three warnings would fail. Lines that the case does not list are
        // ignored.
        EXPECT_EQ(std::count(logs.begin(), logs.end(), want), std::count(c.logs.begin(), c.logs.end(), want)) << want;
      }
      return 0;
    });
  }
}

}  // namespace
}  // namespace service
