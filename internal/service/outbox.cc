/*
 * Threads append frames while a single writer takes them off the front in batches, with one mutex
 * guarding the queue, its byte count and the flags. Whoever claims the writing flag, through push
 * or startWrite, becomes the writer and alternates gather and written until no more is reported,
 * or ends with failed. Completion callbacks are moved out and returned, so none is called here
 * under the lock.
 */
#include "internal/service/outbox.h"

#include <algorithm>

namespace service {

Outbox::Push Outbox::push(base::Bytes bytes, SendDone done, bool start, FrameStamp stamp) {
  std::lock_guard lock(mu_);
  if (!open_) return Push::kClosed;
  // Landing exactly on a limit is allowed: with hardFrames 4096, a small push onto 4095 frames is
  // queued, and one onto 4096 closes the outbox but leaves the backlog in place until drop() or
  // failed().
  if (frames_.size() + 1 > limits_.hardFrames || bytes_ + bytes.size() > limits_.hardBytes) {
    open_ = false;
    return Push::kOverLimit;
  }
  bytes_ += bytes.size();
  frames_.push_back(Frame{std::move(bytes), std::move(done), stamp});
  if (!start || writing_) return Push::kQueued;
  writing_ = true;
  return Push::kWrite;
}

bool Outbox::startWrite() {
  std::lock_guard lock(mu_);
  if (writing_ || frames_.empty() || !open_) return false;
  writing_ = true;
  return true;
}

void Outbox::gather(std::vector<boost::asio::const_buffer>& buffers, std::vector<FrameStamp>& stamps) {
  buffers.clear();
  stamps.clear();
  std::lock_guard lock(mu_);
  // Other threads only append, which moves no element: the buffers stay valid while they are written.
  inFlight_ = std::min(frames_.size(), kMaxFramesPerWrite);
  for (size_t i = 0; i < inFlight_; ++i) {
    buffers.emplace_back(frames_[i].bytes.data(), frames_[i].bytes.size());
    if (frames_[i].stamp.timed()) stamps.push_back(frames_[i].stamp);
  }
}

Outbox::Written Outbox::written() {
  Written w;
  std::lock_guard lock(mu_);
  for (; inFlight_ > 0; --inFlight_) {
    if (frames_.front().done) w.done.push_back(std::move(frames_.front().done));
    bytes_ -= frames_.front().bytes.size();
    frames_.pop_front();
  }
  w.more = open_ && !frames_.empty();
  // While more is true the flag stays set, so a concurrent push returns kQueued and no second
  // writer starts.
  if (!w.more) writing_ = false;
  return w;
}

namespace {

// Moves frames [from, end) out of `frames` into `d`.
template <typename Frames>
void dropFrom(Frames& frames, size_t from, Outbox::Dropped& d) {
  for (size_t i = from; i < frames.size(); ++i) {
    ++d.frames;
    d.bytes += frames[i].bytes.size();
    if (frames[i].done) d.done.push_back(std::move(frames[i].done));
  }
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end());
}

}  // namespace

Outbox::Dropped Outbox::failed() {
  Dropped d;
  std::lock_guard lock(mu_);
  open_ = false;
  writing_ = false;
  inFlight_ = 0;
  dropFrom(frames_, 0, d);
  bytes_ = 0;
  return d;
}

Outbox::Dropped Outbox::drop() {
  Dropped d;
  std::lock_guard lock(mu_);
  open_ = false;
  // Starting at inFlight_ spares the frames being written; erasing a deque's tail keeps references
  // to them valid, and their bytes stay counted until written() subtracts them.
  dropFrom(frames_, inFlight_, d);
  bytes_ -= d.bytes;
  return d;
}

bool Outbox::close() {
  std::lock_guard lock(mu_);
  return std::exchange(open_, false);
}

bool Outbox::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Outbox::aboveHighWater() const {
  std::lock_guard lock(mu_);
  return frames_.size() > limits_.highFrames || bytes_ > limits_.highBytes;
}

bool Outbox::belowLowWater() const {
  std::lock_guard lock(mu_);
  // Both figures must be low here, whereas either can exceed its high mark: with the defaults, 100
  // small frames meet neither test, which keeps reading from flipping around one threshold.
  return frames_.size() <= limits_.lowFrames && bytes_ <= limits_.lowBytes;
}

}  // namespace service
