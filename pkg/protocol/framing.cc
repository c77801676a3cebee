#include "pkg/protocol/framing.h"

#include "pkg/protocol/decoder.h"

namespace protocol {
namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

size_t find2(std::span<const uint8_t> b, size_t from, uint8_t c) {
  for (size_t i = from; i + 1 < b.size(); ++i) {
    if (b[i] == c && b[i + 1] == c) return i;
  }
  return kNotFound;
}

}  // namespace

SplitResult split(std::span<const uint8_t> b) {
  const size_t start = find2(b, 0, '@');
  if (start == kNotFound) {
    // Keep a trailing "@": the rest of the start mark may be in the next read.
    size_t keep = !b.empty() && b.back() == '@' ? 1 : 0;
    return {b.size() - keep, {}};
  }
  const size_t avail = b.size() - start;
  constexpr size_t kLengthEnd = 26;  // start mark + control unit up to and including L
  if (avail < kLengthEnd) return {start, {}};

  const size_t total = kFrameOverhead + (b[start + 24] | (b[start + 25] << 8));
  if (total <= kReceiveBufferSize) {
    if (avail < total) return {start, {}};
    if (b[start + total - 2] == '#' && b[start + total - 1] == '#') {
      return {start + total, b.subspan(start, total)};
    }
  }
  // The declared length does not lead to an end mark: cut at the first "##" after the start mark.
  const size_t end = find2(b, start + 2, '#');
  if (end == kNotFound) return {start, {}};
  return {end + 2, b.subspan(start, end + 2 - start)};
}

}  // namespace protocol
