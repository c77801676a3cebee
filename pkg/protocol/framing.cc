#include "pkg/protocol/framing.h"

#include <array>
#include <vector>

#include "pkg/protocol/decoder.h"

namespace protocol {
namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);
constexpr size_t kLengthEnd = 26;  // start mark + control unit up to and including L

size_t find2(std::span<const uint8_t> b, size_t from, uint8_t c) {
  for (size_t i = from; i + 1 < b.size(); ++i) {
    if (b[i] == c && b[i + 1] == c) return i;
  }
  return kNotFound;
}

bool markAt(std::span<const uint8_t> b, size_t i, uint8_t c) { return i + 1 < b.size() && b[i] == c && b[i + 1] == c; }

// The frame length a start mark at `at` declares (30 + L); `at` + kLengthEnd must be buffered.
size_t declaredTotal(std::span<const uint8_t> b, size_t at) {
  return kFrameOverhead + static_cast<size_t>(b[at + 24] | (b[at + 25] << 8));
}

// Where a candidate frame whose declared length has not led to its end mark really ends, when the bytes
// buffered after its start mark prove that length wrong; kNotFound when they do not (yet).
//   (a) a "##" whose preceding byte is the checksum of the bytes between the start mark and it, followed
//       by a new "@@": the candidate is a whole frame with a wrong length field; it ends at that "##".
//   (b) a new "@@" that begins a complete well-formed frame (its declared length leads to "##" and its
//       checksum matches): the candidate is a fragment; it ends where that frame starts. The new mark
//       may overlap the candidate's own: "@@@" is a stray "@" in front of a frame.
// The earliest of either wins. sum[k] is the byte sum of b[start + 2, k), so each check costs O(1) and
// the scan stays linear in the buffered bytes, whatever a hostile device sends.
size_t resyncEnd(std::span<const uint8_t> b, size_t start) {
  std::array<uint8_t, kReceiveBufferSize + 1> fixed;
  std::vector<uint8_t> grown;
  uint8_t* sum = fixed.data();
  if (b.size() + 1 > fixed.size()) {
    grown.resize(b.size() + 1);
    sum = grown.data();
  }
  sum[start + 2] = 0;
  for (size_t k = start + 2; k < b.size(); ++k) sum[k + 1] = static_cast<uint8_t>(sum[k] + b[k]);
  auto sumOf = [&](size_t from, size_t to) { return static_cast<uint8_t>(sum[to] - sum[from]); };

  for (size_t i = start + 1; i + 1 < b.size(); ++i) {
    if (i >= start + kFrameOverhead - 2 && markAt(b, i, '#') && markAt(b, i + 2, '@') &&
        sumOf(start + 2, i - 1) == b[i - 1]) {
      return i + 2;
    }
    if (markAt(b, i, '@') && i + kLengthEnd <= b.size()) {
      const size_t total = declaredTotal(b, i);
      const size_t end = i + total;
      if (total <= kReceiveBufferSize && end <= b.size() && b[end - 2] == '#' && b[end - 1] == '#' &&
          sumOf(i + 2, end - 3) == b[end - 3]) {
        return i;
      }
    }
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
  if (avail < kLengthEnd) return {start, {}};

  const size_t total = declaredTotal(b, start);
  const bool fits = total <= kReceiveBufferSize;
  if (fits && avail >= total && b[start + total - 2] == '#' && b[start + total - 1] == '#') {
    return {start + total, b.subspan(start, total)};
  }
  // The declared length has not led to an end mark. Frames behind a wrong length must not wait for it.
  if (size_t end = resyncEnd(b, start); end != kNotFound) {
    if (end == start + 1) {
      // A lone "@" in front of a frame ("@@@"): noise, dropped like any byte before a start mark.
      SplitResult r = split(b.subspan(start + 1));
      r.consume += start + 1;
      return r;
    }
    return {end, b.subspan(start, end - start)};
  }
  if (fits && avail < total) return {start, {}};
  // The declared length does not lead to an end mark: cut at the first "##" after the start mark.
  const size_t end = find2(b, start + 2, '#');
  if (end == kNotFound) return {start, {}};
  return {end + 2, b.subspan(start, end + 2 - start)};
}

}  // namespace protocol
