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
