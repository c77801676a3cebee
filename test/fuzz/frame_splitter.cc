// The frame reader of a connection, driven as the connection drives it: a read lands in room(), frames are
// cut with next() until none is complete, settle() runs, and a full reader ends the stream.
//
// Input: byte 0 = k; the last k % 16 bytes are the read sizes, used in turn (0: as much as the room takes);
// the bytes between are the stream. Without read sizes every read fills the room.
//
// Checked on every call, against a plain model of the unconsumed bytes (a vector cut by protocol::split):
//   - a frame starts with "@@" and ends with "##" (or is a fragment that ends where a complete well-formed
//     frame begins), lies in the model's bytes at the same stream offset, and starts no earlier than where
//     the previous frame ended (no byte is consumed twice);
//   - after settle() the reader and the model hold the same number of bytes, at most kReceiveBufferSize;
//   - once the reader has cut all it can, no complete well-formed frame is left in what it holds (a frame
//     behind a broken fragment is delivered, not held).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "internal/service/frame_reader.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/framing.h"
#include "test/fuzz/check.h"

namespace {

using protocol::kFrameOverhead;
using protocol::kReceiveBufferSize;

constexpr size_t kSmallBuffer = 256;  // FrameReader's idle buffer

// A complete frame at `i` whose declared length leads to "##" and whose checksum matches.
bool WellFormedAt(std::span<const uint8_t> b, size_t i) {
  if (i + 26 > b.size() || b[i] != '@' || b[i + 1] != '@') return false;
  const size_t total = kFrameOverhead + static_cast<size_t>(b[i + 24] | (b[i + 25] << 8));
  if (total > kReceiveBufferSize || i + total > b.size()) return false;
  if (b[i + total - 2] != '#' || b[i + total - 1] != '#') return false;
  uint8_t sum = 0;
  for (size_t k = i + 2; k < i + total - 3; ++k) sum = static_cast<uint8_t>(sum + b[k]);
  return sum == b[i + total - 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cuts = std::min<size_t>(data[0] % 16, size - 1);
  std::span<const uint8_t> stream(data + 1, size - 1 - cuts);
  std::span<const uint8_t> sizes(data + size - cuts, cuts);

  service::FrameReader reader;
  std::vector<uint8_t> held;  // the model: the unconsumed bytes
  size_t heldAt = 0;          // stream offset of held[0]
  size_t received = 0;        // stream bytes handed to the reader
  size_t frameEnd = 0;        // stream offset just past the last frame delivered
  size_t read = 0;

  while (received < stream.size()) {
    std::span<uint8_t> room = reader.room();
    FUZZ_CHECK(!room.empty(), "an empty room after settle() without full()");
    size_t n = sizes.empty() ? room.size() : sizes[read % sizes.size()];
    if (n == 0 || n > room.size()) n = room.size();
    n = std::min(n, stream.size() - received);
    ++read;
    std::memcpy(room.data(), stream.data() + received, n);
    reader.received(n);
    held.insert(held.end(), stream.begin() + static_cast<std::ptrdiff_t>(received),
                stream.begin() + static_cast<std::ptrdiff_t>(received + n));
    received += n;

    for (;;) {
      std::span<const uint8_t> frame = reader.next();
      protocol::SplitResult want = protocol::split(held);
      FUZZ_CHECK(want.consume <= held.size(), "consumes %zu of %zu bytes", want.consume, held.size());
      FUZZ_CHECK(frame.size() == want.frame.size(), "reader frame of %zu bytes, split frame of %zu", frame.size(),
                 want.frame.size());
      if (!frame.empty()) {
        // A fragment cut short by the complete frame behind it is delivered too, so that it is logged.
        const size_t endIdx = static_cast<size_t>(want.frame.data() - held.data()) + want.frame.size();
        const bool endMark = frame.size() >= 4 && frame[frame.size() - 2] == '#' && frame.back() == '#';
        FUZZ_CHECK(frame.size() >= 2 && frame[0] == '@' && frame[1] == '@', "frame of %zu bytes without its start mark",
                   frame.size());
        FUZZ_CHECK(endMark || WellFormedAt(held, endIdx),
                   "frame of %zu bytes without its end mark and no complete frame behind it", frame.size());
        // The reader's bytes end at room(); that fixes the frame's offset in the stream.
        const size_t behind = static_cast<size_t>(reader.room().data() - frame.data());
        const size_t at = received - behind;
        const size_t wantAt = heldAt + static_cast<size_t>(want.frame.data() - held.data());
        FUZZ_CHECK(at == wantAt, "frame at stream offset %zu, split puts it at %zu", at, wantAt);
        FUZZ_CHECK(at >= frameEnd, "frame at %zu overlaps the previous frame ending at %zu", at, frameEnd);
        FUZZ_CHECK(std::memcmp(frame.data(), stream.data() + at, frame.size()) == 0,
                   "frame bytes differ from the stream at %zu", at);
        FUZZ_CHECK(wantAt + want.frame.size() <= heldAt + want.consume, "a frame byte left unconsumed");
        frameEnd = at + frame.size();
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(want.consume));
      heldAt += want.consume;
      if (frame.empty()) break;
    }

    for (size_t i = 0; i < held.size(); ++i) {
      FUZZ_CHECK(!WellFormedAt(held, i), "a complete well-formed frame at stream offset %zu is held", heldAt + i);
    }
    reader.settle();
    FUZZ_CHECK(held.size() <= kReceiveBufferSize, "%zu bytes held", held.size());
    const size_t cap = reader.room().size() + held.size();
    FUZZ_CHECK(cap == kSmallBuffer || cap == kReceiveBufferSize, "the reader holds %zu bytes, the model %zu",
               (cap > kSmallBuffer ? kReceiveBufferSize : kSmallBuffer) - reader.room().size(), held.size());
    if (reader.full()) {
      FUZZ_CHECK(held.size() == kReceiveBufferSize, "full with %zu bytes held", held.size());
      break;  // the connection ends here
    }
  }
  return 0;
}
