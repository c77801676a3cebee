#include "internal/service/frame_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/protocol/framing.h"

namespace service {
namespace {

// A frame without a data unit (30 bytes): what the reader cuts, whatever it holds.
std::vector<uint8_t> Frames(size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> f(30, 0);
    f[0] = f[1] = '@';
    f[28] = f[29] = '#';
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// One read of `bytes` as the connection makes it; returns the frames cut.
size_t Read(FrameReader& r, const uint8_t* bytes, size_t n) {
  auto room = r.room();
  EXPECT_LE(n, room.size());
  std::memcpy(room.data(), bytes, n);
  r.received(n);
  size_t frames = 0;
  while (!r.next().empty()) ++frames;
  r.settle();
  return frames;
}

// The buffer a connection reads into follows its load: a busy connection keeps the large buffer, so each
// read takes what has arrived; once its reads fit the small one again, it gives the large one back.
TEST(FrameReaderTest, ABusyConnectionKeepsTheLargeBufferUntilItsReadsFitTheSmallOne) {
  const std::vector<uint8_t> stream = Frames(20);
  FrameReader r;
  ASSERT_EQ(r.room().size(), 256u);
  size_t at = 0;
  EXPECT_EQ(Read(r, stream.data(), 256), 8u);  // fills the small buffer: 8 frames and a part
  at += 256;
  EXPECT_EQ(r.room().size(), protocol::kReceiveBufferSize - 16) << "a read that filled it moves to the large";
  EXPECT_EQ(Read(r, stream.data() + at, 284), 10u);  // the rest of the part and 9 frames: 284 bytes
  at += 284;
  EXPECT_EQ(r.room().size(), protocol::kReceiveBufferSize) << "drained, but that read would not have fitted";
  EXPECT_EQ(Read(r, stream.data() + at, 60), 2u);
  EXPECT_EQ(r.room().size(), 256u) << "a read that fits the small buffer gives the large one back";
}

}  // namespace
}  // namespace service
