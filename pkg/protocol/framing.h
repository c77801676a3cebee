// Cutting a device's TCP byte stream into candidate frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace protocol {

// The most bytes a connection holds unconsumed; a longer frame cannot be received.
inline constexpr size_t kReceiveBufferSize = 2048;

struct SplitResult {
  size_t consume = 0;                // bytes to drop from the front of the buffer
  // A candidate frame ("@@" ...), or empty when none yet: a whole frame ending in "##", or a bad
  // candidate cut off so that it can be reported (a fragment, or a frame with a wrong length).
  std::span<const uint8_t> frame;
};

// Finds the next candidate frame in the unconsumed bytes of a stream. Never fails; call it again after
// consuming until it delivers no frame.
//   - Bytes before the first "@@" are dropped, except one trailing "@" that may begin a start mark.
//   - Once 26 bytes from the start mark are buffered, the declared data length L says the frame is
//     30 + L bytes; when that fits the receive buffer, the frame is those bytes if they end in "##"
//     (so "##" inside the time stamp, serial number, data or checksum does not cut the frame short).
//   - Otherwise (the end mark is not where the length says, or the frame would not fit) the frame ends
//     at the first "##" after the start mark; such a frame fails to parse and is reported by the caller.
// The result's frame points into `buffered`.
SplitResult split(std::span<const uint8_t> buffered);

}  // namespace protocol
