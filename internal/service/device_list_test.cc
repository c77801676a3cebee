// The device list: what real connections record as frames come in and commands go out, and its JSON form.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "internal/service/client.h"
#include "internal/service/client_test_fixture.h"
#include "internal/service/device_figures.h"
#include "pkg/base/json_value.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/values.h"

namespace service {
namespace {

using protocol::testing_frames::Frame;
using testing::DeviceSocket;
using testing::kCentre;
using testing::kD1;
using testing::StateFrame;
using LinkTest = testing::LinkTest;

// The six time stamp bytes of `t` (local time), as a device writes them.
std::vector<uint8_t> Stamp(base::Time t) {
  std::array<uint8_t, protocol::kTimeStampSize> b{};
  protocol::EncodeTime(t, b);
  return {b.begin(), b.end()};
}

// A list with one row per connection in accept order: a connection that sent nothing valid yet, one heard
// from a configured device through every kind of frame and a command, one heard from an unknown address.
TEST_F(LinkTest, DeviceListFollowsEachConnection) {
  const base::Time start = base::SystemClock().Now();
  DeviceSocket silent(server_->localPort());
  const std::string silentPeer = Peer(silent.fd());
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 1; }));

  DeviceSocket d1(server_->localPort());
  const std::string d1Peer = Peer(d1.fd());
  auto bad = StateFrame(1);
  bad[bad.size() - 3] ^= 0x01;  // wrong checksum: not answered
  d1.Send(bad);
  // A device clock 90 s ahead.
  const std::vector<uint8_t> ahead = Stamp(base::SystemClock().Now() + std::chrono::seconds(90));
  d1.Send(Frame({.seq = 2, .time = ahead, .source = kD1, .target = kCentre, .command = 2, .type = 1, .count = 1,
                 .data = {1, 1, 0x02, 0x00, 5, 4, 3, 15, 12, 26}}));
  ASSERT_TRUE(d1.ReadFrame().has_value());
  model::Command inspect{.Name = "查岗命令"};
  inspect.Params[inspect.Name] = *base::json::Parse(R"({"timeout":10})");
  ASSERT_TRUE(server_->sendCommand(base::Context(), "s1", "m1", "d1", inspect).ok());
  ASSERT_TRUE(d1.ReadFrame().has_value());  // the inspection command
  // The inspection answer: an operation record (type 24) with flag bit 5, then a type without a decoder.
  d1.Send(Frame({.seq = 3, .time = ahead, .source = kD1, .target = kCentre, .command = 2, .type = 24, .count = 1,
                 .data = {0x20, 0, 5, 4, 3, 15, 12, 26}}));
  ASSERT_TRUE(d1.ReadFrame().has_value());
  d1.Send(Frame(
      {.seq = 4, .time = ahead, .source = kD1, .target = kCentre, .command = 2, .type = 7, .count = 1, .data = {1}}));
  ASSERT_TRUE(d1.ReadFrame().has_value());  // the denial

  DeviceSocket stranger(server_->localPort());
  const std::string strangerPeer = Peer(stranger.fd());
  stranger.Send(testing::Heartbeat(9, {0x30, 0, 0, 0, 0, 0xab}));
  ASSERT_TRUE(stranger.ReadFrame().has_value());
  const base::Time end = base::SystemClock().Now();

  DeviceList list = server_->deviceList();
  EXPECT_EQ(list.configured, 2u);
  EXPECT_EQ(list.configuredNotConnected, 1u);  // d2
  ASSERT_EQ(list.rows.size(), 3u);
  const DeviceRow& s = list.rows[0];
  EXPECT_EQ(s.remote, silentPeer);
  EXPECT_EQ(s.address, "");
  EXPECT_EQ(s.lastHeard, std::nullopt);
  EXPECT_EQ(s.framesIn, 0u);
  EXPECT_EQ(s.table, "");
  EXPECT_EQ(s.lastType, std::nullopt);
  EXPECT_EQ(s.clockSkewSeconds, std::nullopt);
  EXPECT_FALSE(s.inspectionSent || s.inspectionAnswered);
  EXPECT_GE(s.connectedAt, start);

  const DeviceRow& r = list.rows[1];
  EXPECT_EQ(r.remote, d1Peer);
  EXPECT_EQ(r.address, "10000000000a");
  EXPECT_EQ(r.table, "m1");
  EXPECT_EQ(r.device, "d1");
  EXPECT_EQ(r.framesIn, 4u);
  EXPECT_EQ(r.badFrames, 2u);  // the checksum and the type without a decoder
  EXPECT_EQ(r.answered, 3u);
  EXPECT_EQ(r.commandsSent, 1u);
  EXPECT_EQ(r.lastType, 7);
  ASSERT_TRUE(r.clockSkewSeconds.has_value());
  EXPECT_NEAR(static_cast<double>(*r.clockSkewSeconds), 90, 2);
  ASSERT_TRUE(r.lastHeard && r.inspectionSent && r.inspectionAnswered);
  EXPECT_LE(*r.inspectionSent, *r.inspectionAnswered);
  EXPECT_LE(*r.lastHeard, end);
  EXPECT_GE(*r.lastHeard, r.connectedAt);

  const DeviceRow& u = list.rows[2];
  EXPECT_EQ(u.address, "3000000000ab");
  EXPECT_EQ(u.device, "");
  EXPECT_EQ(u.answered, 1u);
  EXPECT_EQ(u.lastType, std::nullopt);  // a heartbeat carries no data unit
  EXPECT_TRUE(u.clockSkewSeconds.has_value());
  EXPECT_LT(r.order, u.order);

  // Closed connections leave the list.
  silent.Close();
  stranger.Close();
  ASSERT_TRUE(observer_.WaitUntilUnlocked([&] { return server_->clientCount() == 1; }));
  list = server_->deviceList();
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].remote, d1Peer);
}

TEST(DeviceListJSON, KeysAndForms) {
  const base::Time t = base::FromUnixMillis(1'700'000'000'123);
  const std::string at = base::FormatRFC3339Millis(t);
  struct Case {
    std::string name;
    DeviceRow row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"before any frame",
       DeviceRow{.remote = "127.0.0.1:5", .connectedAt = t},
       R"({"address":"","remote":"127.0.0.1:5","connectedAt":")" + at +
           R"(","lastHeard":null,"framesIn":0,"answered":0,"badFrames":0,"commandsSent":0,"lastType":null,)"
           R"("table":"","device":"","lastInspection":null,"clockSkewSeconds":null})"},
      {"heard, inspected, no answer yet",
       DeviceRow{.address = "10000000000a", .remote = "[::1]:7", .connectedAt = t, .lastHeard = t, .framesIn = 5,
                 .answered = 4, .badFrames = 1, .commandsSent = 2, .lastType = 21, .table = "m<1>", .device = "d1",
                 .inspectionSent = t, .clockSkewSeconds = -3},
       R"({"address":"10000000000a","remote":"[::1]:7","connectedAt":")" + at + R"(","lastHeard":")" + at +
           R"(","framesIn":5,"answered":4,"badFrames":1,"commandsSent":2,"lastType":21,)"
           R"("table":"m\u003c1\u003e","device":"d1","lastInspection":{"sent":")" + at +
           R"(","answered":null},"clockSkewSeconds":-3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceListJSON(std::span(&c.row, 1)), "[" + c.want + "]");
  }
  EXPECT_EQ(DeviceListJSON({}), "[]");
  // Two rows, separated; the list parses.
  std::vector<DeviceRow> two(2, cases[0].row);
  auto parsed = base::json::Parse(DeviceListJSON(two));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->items.size(), 2u);
}

// Clock skew is rounded to the nearest second, halves away from zero, either way.
TEST(DeviceFigures, ClockSkewRoundsToTheNearestSecond) {
  const base::Time at = base::FromUnixMillis(1'700'000'000'000);
  struct Case {
    std::chrono::milliseconds ahead;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{std::chrono::milliseconds(0), 0},
                                         {std::chrono::milliseconds(499), 0},
                                         {std::chrono::milliseconds(500), 1},
                                         {std::chrono::milliseconds(-500), -1},
                                         {std::chrono::milliseconds(-1499), -1},
                                         {std::chrono::milliseconds(-3600'000), -3600}}) {
    DeviceFigures f(at);
    f.dataFrame(protocol::DataUnitBFFSystemState, at + c.ahead, at);
    EXPECT_EQ(f.read("", nullptr).clockSkewSeconds, c.want) << c.ahead.count();
  }
}

}  // namespace
}  // namespace service
