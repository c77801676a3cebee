// The frame inspector against the running program: a capture started over HTTP with the diagnostics token,
// a device's frame received and answered on a real connection, and that frame read back with its decoded
// entries and its answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "pkg/base/json_value.h"
#include "test/e2e/fixture.h"

namespace e2e {
namespace {

using base::json::Value;
using service::testing::DeviceSocket;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const Value& At(const Value& v, std::string_view key) {
  static const Value kNull;
  const Value* m = v.Find(key);
  return m ? *m : kNull;
}

class FrameInspectorTest : public DriverFixture {};

TEST_F(FrameInspectorTest, ShowsACapturedFrameWithItsEntriesAndAnswer) {
  const std::string token = "e2e-inspector-token";
  StartProgram({{"PPROF.TOKEN", token}});
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  DeviceSocket dev(port_);
  dev.Send(Frame(1, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}));
  ASSERT_TRUE(dev.ReadFrame());

  httplib::Client diag("127.0.0.1", diagPort_);
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  // Every route passes the token check.
  auto refused = diag.Post("/devices/100000000001/capture");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // Bad input: one line of text each; the device link is asked nothing.
  struct Bad {
    std::string method, path;
    int status;
    std::string text;
  };
  const Bad bad[] = {
      {"POST", "/devices/100000000002/capture", 404, "unknown address 100000000002"},  // configured, never heard
      {"GET", "/devices/100000000002/frames", 404, "unknown address"},
      {"GET", "/devices/100000000001/frames", 404, "no capture of 100000000001"},
      {"POST", "/devices/10000000001/capture", 400, "bad address"},
      {"POST", "/devices/100000000001/capture?minutes=61", 400, "minutes out of range"},
      {"POST", "/devices/100000000001/capture?minutes=ten", 400, "bad minutes"},
      {"GET", "/devices/100000000001/capture", 405, "use POST"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.method + " " + b.path);
    auto r = b.method == "POST" ? diag.Post(b.path, auth, "", "text/plain") : diag.Get(b.path, auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, b.status);
    EXPECT_THAT(r->body, HasSubstr(b.text));
  }

  auto started = diag.Post("/devices/100000000001/capture?minutes=5", auth, "", "text/plain");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  auto first = base::json::Parse(started->body);
  ASSERT_TRUE(first) << started->body;
  EXPECT_EQ(At(*first, "address").text, "100000000001");
  const std::string until = At(*first, "until").text;
  EXPECT_THAT(until, ::testing::MatchesRegex(
                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}([+-][0-9]{2}:[0-9]{2}|Z)"));
  // Again, with the default of 10 minutes: extended.
  auto again = diag.Post("/devices/100000000001/capture", auth, "", "text/plain");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  auto second = base::json::Parse(again->body);
  ASSERT_TRUE(second);
  EXPECT_GT(At(*second, "until").text, until);

  const std::vector<uint8_t> frame = Frame(2, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26});
  dev.Send(frame);
  const auto answer = dev.ReadFrame();
  ASSERT_TRUE(answer);

  auto frames = diag.Get("/devices/100000000001/frames", auth);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->status, 200) << frames->body;
  EXPECT_EQ(frames->get_header_value("Content-Type"), "application/json");
  auto list = base::json::Parse(frames->body);
  ASSERT_TRUE(list) << frames->body;
  ASSERT_EQ(list->items.size(), 1u) << frames->body;  // the frame before the capture is not kept
  const Value& f = list->items[0];
  EXPECT_EQ(At(f, "direction").text, "in");
  EXPECT_EQ(At(f, "hex").text, base::HexEncode(frame));
  EXPECT_EQ(At(f, "answer").text, base::HexEncode(*answer));
  ASSERT_EQ(At(f, "entries").items.size(), 1u) << frames->body;
  const Value& e = At(f, "entries").items[0];
  EXPECT_EQ(At(e, "kind").text, "BuildingSystemStateEntry");
  EXPECT_EQ(At(e, "systemType").d, 1);
  EXPECT_EQ(At(e, "time").text, "2026-12-15 10:15:30");
  EXPECT_EQ(At(f, "time").text.size(), until.size());  // RFC 3339 with milliseconds and offset, like until
}

}  // namespace
}  // namespace e2e
