// FrameReader: the receive side of one device connection, from the bytes a read delivers to the candidate
// frames cut from them. It bounds what a connection holds: at most kReceiveBufferSize unconsumed bytes.
//
// Reads land in a small buffer inside the reader; a partial frame that outgrows it, or a busy connection
// whose last read filled it, moves to a buffer of full size, which is freed again once it is empty and the
// last read would have fitted the small one. An idle connection holds only the small buffer; a busy one
// keeps the large buffer, so that each read takes what has arrived instead of a small buffer's worth.
//
// Not thread-safe: one connection's strand owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkg/protocol/framing.h"

namespace service {

class FrameReader {
 public:
  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Where the next read may land (never empty unless full()).
  std::span<uint8_t> room() { return {buf_ + end_, cap_ - end_}; }
  // `n` bytes landed at the start of room().
  void received(size_t n) {
    filled_ = end_ + n == cap_;
    lastRead_ = n;
    end_ += n;
  }
  // The next candidate frame of the unconsumed bytes, or an empty frame when none is complete yet; its
  // bytes stay valid until settle(). Consumes what the cut drops.
  std::span<const uint8_t> next();
  // After the frames of a read are cut: moves the unconsumed bytes to the front, into the large buffer when
  // the small one is full, and gives the large buffer back once it is empty and the last read was smaller
  // than the small buffer.
  void settle();
  // The buffer holds kReceiveBufferSize unconsumed bytes from which no frame can be cut: the stream fails.
  bool full() const { return end_ == cap_; }

 private:
  static constexpr size_t kSmallBufferSize = 256;
  uint8_t small_[kSmallBufferSize];
  std::unique_ptr<uint8_t[]> large_;  // kReceiveBufferSize bytes when set
  uint8_t* buf_ = small_;             // small_ or large_
  size_t cap_ = kSmallBufferSize;     // size of buf_
  size_t begin_ = 0;                  // first unconsumed byte of buf_
  size_t end_ = 0;                    // one past the last received byte of buf_
  bool filled_ = false;               // the last read filled the room it was given
  size_t lastRead_ = 0;               // bytes of the last read
};

}  // namespace service
