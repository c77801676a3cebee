/*
 * Cuts frames from the receive buffer by advancing begin_; once next() returns an empty frame,
 * settle() moves the rest forward and picks the buffer for the next read.
 */
#include "internal/service/frame_reader.h"

#include <cstring>

namespace service {

std::span<const uint8_t> FrameReader::next() {
  auto r = protocol::split(std::span<const uint8_t>(buf_ + begin_, end_ - begin_));
  begin_ += r.consume;
  return r.frame;
}

void FrameReader::settle() {
  const size_t left = end_ - begin_;
  // memmove, as the ranges overlap when more bytes are left than were consumed.
  if (begin_ > 0 && left > 0) std::memmove(buf_, buf_ + begin_, left);
  begin_ = 0;
  end_ = left;
  if (buf_ == small_ && filled_) {  // a full small buffer was filled by the last read, too
    // Without this move, 256 bytes of an unfinished frame would leave room() empty.
    large_ = std::make_unique_for_overwrite<uint8_t[]>(protocol::kReceiveBufferSize);
    std::memcpy(large_.get(), small_, left);
    buf_ = large_.get();
    cap_ = protocol::kReceiveBufferSize;
  } else if (buf_ != small_ && left == 0 && !filled_ && lastRead_ < kSmallBufferSize) {
    large_.reset();
    buf_ = small_;
    cap_ = kSmallBufferSize;
  }
}

}  // namespace service
