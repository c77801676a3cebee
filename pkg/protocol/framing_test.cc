#include "pkg/protocol/framing.h"

#include <gtest/gtest.h>

#include "pkg/protocol/decoder.h"
#include "pkg/protocol/test_frames.h"

namespace protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads the chunks as a connection does: append, then cut frames until none comes. Returns the frames
// delivered and leaves the unconsumed bytes in `rest`.
std::vector<Bytes> Feed(const std::vector<Bytes>& chunks, Bytes* rest = nullptr) {
  std::vector<Bytes> frames;
  Bytes buf;
  for (const auto& c : chunks) {
    buf.insert(buf.end(), c.begin(), c.end());
    for (;;) {
      SplitResult r = split(buf);
      EXPECT_LE(r.consume, buf.size());
      bool got = !r.frame.empty();
      if (got) frames.emplace_back(r.frame.begin(), r.frame.end());
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.consume));
      if (!got) break;
    }
  }
  if (rest) *rest = buf;
  return frames;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A data frame whose checksum byte is 0x23: the last data byte is chosen to make the sum come out so.
Bytes FrameWithChecksum23() {
  auto f = testing_frames::Frame({.seq = 1, .type = 2, .count = 1, .data = {0, 0}});
  uint8_t sum = f[f.size() - 3];
  f[f.size() - 4] = static_cast<uint8_t>(0x23 - sum);
  f[f.size() - 3] = 0x23;
  return f;
}

TEST(SplitTest, CutsFramesFromTheStream) {
  const Bytes a = testing_frames::Frame({.seq = 1, .type = 1, .count = 1, .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
  const Bytes b = testing_frames::Frame({.seq = 2, .type = 2});
  // "##" in the serial number, the time stamp (xx:35:35), the data, and the checksum.
  const Bytes hashes = testing_frames::Frame(
      {.seq = 0x2323, .time = {0x23, 0x23, 10, 1, 1, 26}, .type = 2, .count = 1, .data = {'#', '#', '@', '@'}});
  const Bytes sum23 = FrameWithChecksum23();
  const Bytes noise(40, 0x55);
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> want;
    Bytes rest;
  };
  std::vector<Case> cases = {
      {"nothing", {{}}, {}, {}},
      {"noise only", {noise}, {}, {}},
      {"noise ending in @ keeps it", {Cat({noise, {'@'}})}, {}, {'@'}},
      {"two frames in one read", {Cat({a, b})}, {a, b}, {}},
      {"noise before a frame", {Cat({noise, a})}, {a}, {}},
      {"start mark split across reads", {Cat({noise, {'@'}}), Bytes(a.begin() + 1, a.end())}, {a}, {}},
      {"## inside serial, time and data", {hashes}, {hashes}, {}},
      {"checksum byte 0x23", {sum23, b}, {sum23, b}, {}},
      {"partial frame waits", {Bytes(a.begin(), a.end() - 1)}, {}, Bytes(a.begin(), a.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rest;
    EXPECT_EQ(Feed(c.chunks, &rest), c.want);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(SplitTest, FrameSplitAtEveryPosition) {
  const Bytes f = FrameWithChecksum23();
  for (size_t cut = 0; cut <= f.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes rest;
    EXPECT_EQ(Feed({Bytes(f.begin(), f.begin() + cut), Bytes(f.begin() + cut, f.end())}, &rest),
              std::vector<Bytes>{f});
    EXPECT_TRUE(rest.empty());
  }
}

TEST(SplitTest, FallsBackToFirstEndMarkWhenLengthDoesNotLead) {
  // The declared length says 32 bytes, but the frame carries 3 extra bytes before its end mark.
  Bytes f = testing_frames::Frame({.type = 2, .count = 0, .data = {}});
  Bytes bad(f.begin(), f.end() - 3);
  bad.insert(bad.end(), {9, 9, 9, 0, '#', '#'});
  auto frames = Feed({bad});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], bad);
  auto parsed = Unmarshal(frames[0]);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "无效的数据包, 控制单元中的数据长度为 2, 期望总长度为 32, 实际数据包长度为 35");

  // A declared length beyond the receive buffer also falls back.
  Bytes huge = testing_frames::Frame({.type = 2});
  huge[24] = 0xFF;
  huge[25] = 0x07;
  EXPECT_EQ(Feed({huge}), std::vector<Bytes>{huge});
}

// Feeds `stream` in two reads cut at every position, and whole: the frames delivered must be `want`.
void ExpectFramesAtEveryCut(const Bytes& stream, const std::vector<Bytes>& want) {
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes rest;
    EXPECT_EQ(Feed({Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)),
                    Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())},
                   &rest),
              want);
    EXPECT_TRUE(rest.empty());
  }
}

// A frame whose declared length (L) is `extra` bytes more than it carries, with the checksum a device
// computes over what it sent: a whole frame with a wrong length field.
Bytes FrameWithWrongLength(uint8_t extra) {
  Bytes f = testing_frames::Frame({.seq = 7, .type = 2, .count = 1, .data = {1, 2, 3, 4}});
  f[24] = static_cast<uint8_t>(f[24] + extra);
  uint8_t sum = 0;
  for (size_t i = 2; i + 3 < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[f.size() - 3] = sum;
  return f;
}

// Candidates whose declared length is wrong must not hold up the valid frames behind them: the bytes
// already buffered end the bad candidate (delivered, so that it is reported as unparseable) and the
// frames behind it are cut at once, without waiting for the bytes the wrong length asks for.
TEST(SplitTest, ResynchronisesBehindAWrongLength) {
  const Bytes a = testing_frames::Frame({.seq = 1, .type = 2, .count = 1, .data = {1, 2}});
  const Bytes b = testing_frames::Frame({.seq = 2, .type = 1});
  const Bytes wrongL = FrameWithWrongLength(100);
  // A stray "@@" in line noise; the noise after it reads as L = 257 (a frame of 287 bytes).
  const Bytes stray = Cat({{'@', '@'}, Bytes(30, 0x01)});
  // A frame that lost its tail (its checksum no longer matches anything), then valid frames.
  const Bytes lostTail(a.begin(), a.end() - 3);
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> want;
    size_t bad;  // the first `bad` candidates are the bad ones
  };
  std::vector<Case> cases = {
      {"whole frame, length too long", Cat({wrongL, a, b}), {wrongL, a, b}, 1},
      {"stray start mark in noise", Cat({Bytes(5, 0x01), stray, a, b}), {stray, a, b}, 1},
      {"frame without its tail", Cat({lostTail, a, b}), {lostTail, a, b}, 1},
      {"two bad candidates in a row", Cat({wrongL, stray, a}), {wrongL, stray, a}, 2},
      {"a stray @ in front of a frame is noise", Cat({{'@'}, a, b}), {a, b}, 0},
      {"a stray @@ in front of a frame", Cat({{'@', '@'}, a, b}), {{'@', '@'}, a, b}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rest;
    EXPECT_EQ(Feed({c.stream}, &rest), c.want);  // all at once: nothing waits for more bytes
    EXPECT_TRUE(rest.empty());
    ExpectFramesAtEveryCut(c.stream, c.want);
    // Bad candidates are reported as unparseable by the connection; the others parse.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Unmarshal(c.want[i]).has_value(), i >= c.bad) << i;
  }
}

// An 8-byte fragment of a frame (start mark, serial number, version, part of the time stamp) followed by
// 40 valid frames: the fragment's length field is read from the next frame's bytes (1541), which used to
// hold all 40 frames (1,560 bytes) until the buffer was nearly full.
TEST(SplitTest, TruncatedFrameDoesNotHoldUpTheFramesBehindIt) {
  const Bytes fragment = {0x40, 0x40, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  Bytes stream = fragment;
  std::vector<Bytes> want = {fragment};
  for (uint16_t i = 0; i < 40; ++i) {
    Bytes f = testing_frames::Frame({.seq = i, .type = 2, .count = 1, .data = {static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0}});
    stream.insert(stream.end(), f.begin(), f.end());
    want.push_back(f);
  }
  ASSERT_EQ(stream.size(), 8u + 1560u);
  ASSERT_EQ(split(stream).consume, 8u);  // the fragment, as a bad candidate, and not 30 + 1541 bytes
  Bytes rest;
  EXPECT_EQ(Feed({stream}, &rest), want);
  EXPECT_TRUE(rest.empty());
  // Frame by frame, as a device sends them: each valid frame is delivered as soon as it has arrived.
  Bytes buf = fragment;
  for (size_t i = 1; i < want.size(); ++i) {
    buf.insert(buf.end(), want[i].begin(), want[i].end());
    std::vector<Bytes> got;
    for (;;) {
      SplitResult r = split(buf);
      bool have = !r.frame.empty();
      if (have) got.emplace_back(r.frame.begin(), r.frame.end());
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.consume));
      if (!have) break;
    }
    ASSERT_FALSE(got.empty()) << "frame " << i << " held up";
    EXPECT_EQ(got.back(), want[i]);
  }
}

// The length-directed rule stays for well-formed frames whatever "##" and "@@" their data carries, however
// the stream is cut into reads.
TEST(SplitTest, WellFormedFramesWithMarksInsideArriveWhole) {
  const Bytes b = testing_frames::Frame({.seq = 2, .type = 1});
  for (const Bytes& data : std::vector<Bytes>{{'#', '#', '@', '@'}, {'#', '#', '@', '@', '#', '#', '@', '@', 1}}) {
    const Bytes f = testing_frames::Frame({.seq = 0x2323, .type = 2, .count = 1, .data = data});
    ExpectFramesAtEveryCut(Cat({f, b}), {f, b});
  }
}

TEST(SplitTest, FullBufferWithoutEndMarkDeliversNothing) {
  Bytes buf(kReceiveBufferSize, 0x11);
  buf[0] = buf[1] = '@';
  buf[24] = 0xFF;  // declares more than fits
  buf[25] = 0xFF;
  SplitResult r = split(buf);
  EXPECT_EQ(r.consume, 0u);
  EXPECT_TRUE(r.frame.empty());
}

}  // namespace
}  // namespace protocol
