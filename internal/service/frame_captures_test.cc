// FrameCaptures: what a capture keeps (its ring, its limits), when it ends, and the frames' JSON.
#include "internal/service/frame_captures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/service/client_test_fixture.h"
#include "pkg/base/hex.h"
#include "pkg/base/json_value.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/test_frames.h"

namespace service {
namespace {

using Dir = FrameCaptures::Direction;
using std::chrono::minutes;

constexpr uint64_t kKey = 0x10000000000a;
constexpr const char* kAddress = "10000000000A";  // either case is the same device

// A system state frame (type 1) from device 10000000000a numbered `seq`.
std::vector<uint8_t> StateFrame(uint16_t seq) {
  // The last six data bytes are the entry's time, seconds first: 30, 15, 10, 15, 12, 26 is read
  // back as 2026-12-15 10:15:30 in the entries test below.
  return protocol::testing_frames::Frame({.seq = seq, .source = {0x10, 0, 0, 0, 0, 0x0a}, .command = 2, .type = 1,
                                          .count = 1, .data = {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}});
}

using base::json::Value;

// The member `key` of object `v`; null when it has none.
const Value& At(const Value& v, std::string_view key) {
  // Static, because a reference to it is returned and must stay valid after the call.
  static const Value kNull;
  const Value* m = v.Find(key);
  return m ? *m : kNull;
}

// Reads a capture back through its JSON. When there is no capture the expectation fails and "null"
// is parsed instead, so the empty optional is not dereferenced.
base::json::Value Frames(FrameCaptures& c, uint64_t key = kKey) {
  auto text = c.framesJSON(key);
  EXPECT_TRUE(text.has_value());
  auto v = base::json::Parse(text ? *text : "null");
  EXPECT_TRUE(v) << *text;
  return v ? *v : base::json::Value();
}

// clock_ is declared before captures_, which keeps a reference to it and so must be built after it
// and destroyed before it. Time moves only through Advance(), which lets the tests compare end
// times exactly.
class FrameCapturesTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{base::MakeLocalTime({2026, 3, 5, 8, 0, 0})};
  FrameCaptures captures_{clock_};
};

TEST_F(FrameCapturesTest, KeepsNothingForDevicesNotCaptured) {
  EXPECT_FALSE(captures_.active());
  // Called although active() is false, so it is record()'s own key check that must turn the frame
  // away.
  captures_.record(kAddress, Dir::kIn, clock_.Now(), StateFrame(1));
  EXPECT_EQ(captures_.framesJSON(kKey), std::nullopt);
  ASSERT_TRUE(captures_.start(0x100000000001, minutes(10)));
  EXPECT_TRUE(captures_.active());
  captures_.record(kAddress, Dir::kIn, clock_.Now(), StateFrame(2));  // another device's frame
  EXPECT_EQ(captures_.framesJSON(kKey), std::nullopt);
  // The other device's capture exists but is empty: an empty array here, where a device not
  // captured gives nothing at all.
  EXPECT_EQ(Frames(captures_, 0x100000000001).items.size(), 0u);
}

TEST_F(FrameCapturesTest, KeepsTheLatestFramesOldestFirst) {
  ASSERT_TRUE(captures_.start(kKey, minutes(10)));
  // 300 frames for 256 places: frames 1 to 44 are overwritten and 45 to 300 remain.
  const size_t sent = FrameCaptures::kFramesKept + 44;
  for (size_t i = 1; i <= sent; ++i) {
    captures_.record(kAddress, Dir::kIn, clock_.Now(), StateFrame(static_cast<uint16_t>(i)));
  }
  const auto frames = Frames(captures_);
  ASSERT_EQ(frames.items.size(), FrameCaptures::kFramesKept);
  for (size_t i = 0; i < frames.items.size(); ++i) {
    // Each frame has its own sequence number, so equal hex proves the position too. For i = 0 the
    // number is 300 - 256 + 1 + 0 = 45.
    const std::string want = base::HexEncode(StateFrame(static_cast<uint16_t>(sent - FrameCaptures::kFramesKept + 1 + i)));
    ASSERT_EQ(At(frames.items[i], "hex").text, want) << i;
  }
}

TEST_F(FrameCapturesTest, AtMostSixteenDevicesAtOnce) {
  // Small numbers do as keys, since no frame is recorded here. All sixteen captures start at the
  // same instant and so end together.
  for (uint64_t d = 1; d <= FrameCaptures::kMaxDevices; ++d) ASSERT_TRUE(captures_.start(d, minutes(5))) << d;
  EXPECT_EQ(captures_.start(FrameCaptures::kMaxDevices + 1, minutes(5)), std::nullopt);
  // A device captured already is extended, not refused.
  EXPECT_TRUE(captures_.start(3, minutes(5)));
  // Once one ends, another may start.
  clock_.Advance(minutes(5));
  // No expire() comes before this: start() itself must clear the lapsed captures to find a slot.
  EXPECT_FALSE(captures_.start(FrameCaptures::kMaxDevices + 1, minutes(5)) == std::nullopt);
}

TEST_F(FrameCapturesTest, EndsByItselfAndRepeatedStartsExtend) {
  const base::Time t0 = clock_.Now();
  EXPECT_EQ(captures_.start(kKey, minutes(10)), t0 + minutes(10));
  EXPECT_EQ(captures_.start(kKey, minutes(1)), t0 + minutes(10));  // never shortened
  clock_.Advance(minutes(5));
  // Five minutes in, ten more reach minute 15, which is later than the old end at minute 10, so
  // this time the end moves.
  EXPECT_EQ(captures_.start(kKey, minutes(10)), t0 + minutes(15));
  captures_.record(kAddress, Dir::kIn, clock_.Now(), StateFrame(1));
  // This stops at 14:59 after t0, one second before the extended end, where the frame recorded at
  // minute 5 must still be readable.
  clock_.Advance(minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(Frames(captures_).items.size(), 1u);
  // Now the clock stands exactly on the end, which already counts as over.
  clock_.Advance(std::chrono::seconds(1));
  captures_.expire();  // the server's sweep
  EXPECT_FALSE(captures_.active());
  EXPECT_EQ(captures_.framesJSON(kKey), std::nullopt);
  // A new capture starts empty: the old frames went with the old one.
  ASSERT_TRUE(captures_.start(kKey, minutes(1)));
  EXPECT_EQ(Frames(captures_).items.size(), 0u);
  // A frame after the end is not kept, and ends the capture.
  clock_.Advance(minutes(1));
  // Neither expire(), start() nor framesJSON() runs before the check below, so active() can turn
  // false only if record() ended the capture itself.
  captures_.record(kAddress, Dir::kIn, clock_.Now(), StateFrame(2));
  EXPECT_FALSE(captures_.active());
}

TEST_F(FrameCapturesTest, FramesCarryTheirEntriesAndAnswers) {
  ASSERT_TRUE(captures_.start(kKey, minutes(10)));
  const base::Time at = clock_.Now();
  const std::vector<uint8_t> state = StateFrame(7);
  const std::vector<uint8_t> answer = {0x40, 0x40, 0x07, 0x00, 0x23, 0x23};  // the bytes are kept as given
  auto broken = StateFrame(8);
  // The checksum is the byte just before the two closing '#'. Flipping one bit of it leaves the
  // start and end marks whole, so the frame is refused for its checksum and not for its shape.
  broken[broken.size() - 3] ^= 1;  // wrong checksum
  const std::vector<uint8_t> heartbeat = testing::Heartbeat(9);  // from 10000000000a
  struct Case {
    std::vector<uint8_t> frame;
    Dir dir;
    std::vector<uint8_t> answer;
    const char* direction;
    const char* entries;  // "null", "[]" or "one"
  };
  // The first and last cases hold the same bytes and differ in direction, which shows that the
  // direction decides whether a frame is decoded.
  const Case cases[] = {
      {state, Dir::kIn, answer, "in", "one"},
      {broken, Dir::kIn, {}, "in", "null"},
      {{'@', '@', 1, 2, '#', '#'}, Dir::kIn, {}, "in", "null"},  // unparsable
      {heartbeat, Dir::kIn, answer, "in", "[]"},
      {state, Dir::kOut, {}, "out", "null"},  // what we sent is not decoded
  };
  // Everything is recorded before anything is read. Five frames do not wrap the ring, so frame i
  // of the JSON belongs to case i.
  for (const Case& c : cases) captures_.record(kAddress, c.dir, at, c.frame, base::Bytes::Copy(c.answer));
  const auto frames = Frames(captures_);
  ASSERT_EQ(frames.items.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& f = frames.items[i];
    EXPECT_EQ(At(f, "time").text, base::FormatRFC3339Millis(at));
    EXPECT_EQ(At(f, "direction").text, cases[i].direction);
    EXPECT_EQ(At(f, "hex").text, base::HexEncode(cases[i].frame));
    if (cases[i].answer.empty()) {
      EXPECT_TRUE(At(f, "answer").is_null());
    } else {
      EXPECT_EQ(At(f, "answer").text, base::HexEncode(cases[i].answer));
    }
    const std::string entries = cases[i].entries;
    // null and an empty array mean different things: the frame was not decoded and confirmed, or
    // it was and has no entries, as with the heartbeat. The kind is therefore checked before the
    // size.
    if (entries == "null") {
      EXPECT_TRUE(At(f, "entries").is_null());
    } else if (entries == "[]") {
      ASSERT_TRUE(At(f, "entries").kind == Value::Kind::kArray);
      EXPECT_EQ(At(f, "entries").items.size(), 0u);
    } else {
      ASSERT_TRUE(At(f, "entries").kind == Value::Kind::kArray);
      // ASSERT rather than EXPECT, because items[0] is read next and must exist.
      ASSERT_EQ(At(f, "entries").items.size(), 1u);
      const auto& e = At(f, "entries").items[0];
      EXPECT_EQ(At(e, "kind").text, "BuildingSystemStateEntry");
      EXPECT_EQ(At(e, "systemType").d, 1);
      EXPECT_EQ(At(e, "time").text, "2026-12-15 10:15:30");
      EXPECT_TRUE(At(e, "fields").kind == Value::Kind::kObject);
    }
  }
}

}  // namespace
}  // namespace service
