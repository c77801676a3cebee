// Outbox: the bounded queue of frames waiting to be written to one device connection, the connection's
// sendLock. Answers come from the connection's strand, command frames from any thread; frames go out
// whole and in the order queued, one gathered write at a time.
//
// Bounds (bytes and frames, whichever is reached first):
//   - above the high-water mark the connection stops reading, so a device that does not read its socket
//     stops being answered instead of growing the queue; reading resumes at or below the low-water mark;
//   - a frame that would take the queue above the hard limit closes the outbox: nothing more is queued,
//     the backlog is dropped and the connection is closed (only command frames from other threads can
//     get there, since reading stops long before);
//   - a failed write drops the whole backlog at once, reported by one summary line, never one per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>  // before Asio under C++20
#include <vector>

#include <boost/asio/buffer.hpp>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/status.h"

namespace service {

// The outcome of one frame write: ok, or the write's error. Runs on the connection's strand.
using SendDone = std::function<void(const base::Status&)>;

// When a received frame arrived and whether it reported a fire alarm: what its answer carries to its write,
// so the write's completion can be timed. Frames queued without one (commands, answers not timed) have no
// arrival.
struct FrameStamp {
  base::Time arrival{};  // the epoch: none
  bool fire = false;
  bool timed() const { return arrival != base::Time{}; }
};

struct OutboxLimits {
  size_t highBytes = 16 * 1024;  // stop reading above
  size_t highFrames = 256;
  size_t lowBytes = 4 * 1024;  // read again at or below
  size_t lowFrames = 64;
  size_t hardBytes = 256 * 1024;  // close the connection above
  size_t hardFrames = 4096;
};

class Outbox {
 public:
  // Frames handed to one gathered write at most.
  static constexpr size_t kMaxFramesPerWrite = 64;

  enum class Push {
    kQueued,     // queued behind a write under way, or to be started later (flush)
    kWrite,      // queued; the caller must start writing it
    kClosed,     // the outbox was closed: nothing queued
    kOverLimit,  // it would pass the hard limit: nothing queued, the outbox is now closed
  };
  // Frames dropped when the outbox was closed or a write failed: the callbacks to run with the error.
  struct Dropped {
    size_t frames = 0;
    size_t bytes = 0;
    std::vector<SendDone> done;
  };

  explicit Outbox(OutboxLimits limits = {}) : limits_(limits) {}

  // Queues one frame; `start` asks for its write to start unless one is under way. Thread-safe.
  Push push(base::Bytes bytes, SendDone done, bool start, FrameStamp stamp = {});
  // True when frames are queued and no write is under way: the caller must start one. Thread-safe.
  bool startWrite();
  // The frames of the next write (at most kMaxFramesPerWrite); their bytes stay put until written() or
  // failed(). `stamps` receives the stamps of those that carry one, in order. Called by the writer only.
  void gather(std::vector<boost::asio::const_buffer>& buffers, std::vector<FrameStamp>& stamps);
  struct Written {
    std::vector<SendDone> done;  // callbacks of the frames written, to run with success
    bool more = false;           // more frames are queued: the writer goes on
  };
  // The gathered write completed: pops its frames. Called by the writer only.
  Written written();
  // The gathered write failed: closes the outbox and drops its frames and every frame queued behind them.
  // Called by the writer only.
  Dropped failed();
  // Closes the outbox and drops the frames queued behind the write under way (whose buffers stay put
  // until it completes). Thread-safe.
  Dropped drop();
  // Closes the outbox to new frames; true if it was open. Thread-safe.
  bool close();

  bool open() const;
  // Above the high-water mark: the connection stops reading.
  bool aboveHighWater() const;
  // At or below the low-water mark: a paused connection reads again.
  bool belowLowWater() const;

 private:
  struct Frame {
    base::Bytes bytes;
    SendDone done;
    FrameStamp stamp;
  };

  const OutboxLimits limits_;
  mutable std::mutex mu_;  // sendLock
  bool open_ = true;
  bool writing_ = false;
  std::deque<Frame> frames_;  // the first inFlight_ ones are being written
  size_t inFlight_ = 0;
  size_t bytes_ = 0;          // bytes of frames_
};

}  // namespace service
