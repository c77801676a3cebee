/*
 * Holds the recent frames of a few chosen devices in fixed slots and turns them into JSON on
 * request. start() claims a slot by storing its tagged key, record() adds frames to that slot's
 * ring, and framesJSON() takes the ring's contents out under the lock and decodes them afterwards.
 * keys_, slots_ and active_ change together under lock_, so a nonzero key has a running capture
 * behind it. Just active() and the first scan in record() read without the lock.
 */
#include "internal/service/frame_captures.h"

#include <algorithm>

#include "internal/service/types.h"
#include "pkg/base/hex.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/rfc3339.h"
#include "pkg/protocol/answer.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/entry_json.h"

namespace service {

FrameCaptures::FrameCaptures(const base::Clock& clock)
    : clock_(clock), decoders_(protocol::NewDataUnitDecoders([](std::string_view) {}, clock)) {}

// Searching for 0 finds a free slot: a key in use has the kUsed bit set, so even device 0 is not
// mistaken for one.
int FrameCaptures::findLocked(uint64_t tagged) const {
  for (size_t i = 0; i < kMaxDevices; ++i) {
    if (keys_[i].load(std::memory_order_relaxed) == tagged) return static_cast<int>(i);
  }
  return -1;
}

// The slot must be in use. active_ is unsigned, so ending a free slot with the count at 0 would
// wrap it and leave active() true.
void FrameCaptures::endLocked(size_t slot) {
  keys_[slot].store(0, std::memory_order_relaxed);
  slots_[slot] = Slot{};  // its frames go with it
  active_.fetch_sub(1, std::memory_order_relaxed);
}

// The end itself is outside the capture: five minutes started at 8:00:00 are over at 8:05:00
// exactly.
void FrameCaptures::expireLocked(base::Time now) {
  for (size_t i = 0; i < kMaxDevices; ++i) {
    if (keys_[i].load(std::memory_order_relaxed) != 0 && now >= slots_[i].until) endLocked(i);
  }
}

void FrameCaptures::record(std::string_view address, Direction direction, base::Time at,
                           std::span<const uint8_t> frame, const base::Bytes& answer) {
  const std::optional<uint64_t> key = AddressKey(address);
  if (!key) return;
  const uint64_t tagged = *key | kUsed;
  bool captured = false;
  // This scan is just a filter, so relaxed loads are enough: findLocked() repeats the match under
  // the lock before a slot is touched.
  for (const auto& k : keys_) captured = captured || k.load(std::memory_order_relaxed) == tagged;
  if (!captured) return;
  base::Bytes raw = base::Bytes::Copy(frame);  // before the lock
  std::lock_guard lock(lock_);
  const int i = findLocked(tagged);
  if (i < 0) return;  // ended meanwhile
  Slot& s = slots_[static_cast<size_t>(i)];
  // The sweep may not have run since the time ran out, so the end is checked here against the
  // clock, not against `at`.
  if (clock_.Now() >= s.until) {
    endLocked(static_cast<size_t>(i));
    return;
  }
  Frame f{at, direction, std::move(raw), answer};
  // With 300 frames, the first 256 are appended, frame 257 overwrites index 0, and after frame 300
  // next is 44, where frame 45, now the oldest, sits.
  if (s.ring.size() < kFramesKept) {
    s.ring.push_back(std::move(f));
  } else {
    s.ring[s.next] = std::move(f);
    s.next = (s.next + 1) % kFramesKept;
  }
}

std::optional<base::Time> FrameCaptures::start(uint64_t key, std::chrono::minutes minutes) {
  const uint64_t tagged = key | kUsed;
  std::lock_guard lock(lock_);
  const base::Time now = clock_.Now();
  // Lapsed captures go first; otherwise a restart would extend an old one along with its frames,
  // and a full table would refuse a device although a slot is due to be freed.
  expireLocked(now);
  const base::Time until = now + std::chrono::duration_cast<base::Time::duration>(minutes);
  if (const int i = findLocked(tagged); i >= 0) {
    Slot& s = slots_[static_cast<size_t>(i)];
    s.until = std::max(s.until, until);
    return s.until;
  }
  const int free = findLocked(0);
  if (free < 0) return std::nullopt;
  slots_[static_cast<size_t>(free)].until = until;
  keys_[static_cast<size_t>(free)].store(tagged, std::memory_order_relaxed);
  active_.fetch_add(1, std::memory_order_relaxed);
  return until;
}

void FrameCaptures::expire() {
  std::lock_guard lock(lock_);
  expireLocked(clock_.Now());
}

std::optional<std::string> FrameCaptures::framesJSON(uint64_t key) {
  std::vector<Frame> frames;
  {
    std::lock_guard lock(lock_);
    expireLocked(clock_.Now());
    const int i = findLocked(key | kUsed);
    if (i < 0) return std::nullopt;
    const Slot& s = slots_[static_cast<size_t>(i)];
    frames.reserve(s.ring.size());
    // The buffers are shared, not copied; decoding and writing happen after the lock.
    frames.insert(frames.end(), s.ring.begin() + static_cast<ptrdiff_t>(s.next), s.ring.end());
    // The older part runs from next to the end, the newer from the front to next. Until the ring
    // is full next is 0, and this second insert adds nothing.
    frames.insert(frames.end(), s.ring.begin(), s.ring.begin() + static_cast<ptrdiff_t>(s.next));
  }
  base::json::Writer w;
  w.BeginArray();
  for (const Frame& f : frames) {
    w.BeginObject();
    w.Key("time");
    w.String(base::FormatRFC3339Millis(f.at));
    w.Key("direction");
    w.String(f.direction == Direction::kIn ? "in" : "out");
    w.Key("hex");
    w.String(base::HexEncode(f.raw.span()));
    // The entries the frame was confirmed with: those of a data or response frame, none for a heartbeat;
    // null for every other frame (unparsable, a wrong checksum, a data unit that could not be decoded, the
    // device's confirmation or denial of a command, and the commands sent).
    w.Key("entries");
    std::optional<protocol::FrameAnswer> decoded;
    if (f.direction == Direction::kIn) {
      if (auto pdu = protocol::Unmarshal(f.raw, clock_)) decoded = protocol::AnswerFrame(*pdu, *decoders_, clock_);
    }
    if (decoded && (decoded->Action == protocol::FrameAction::kConfirm ||
                    decoded->Action == protocol::FrameAction::kHeartbeat)) {
      protocol::WriteEntriesJSON(w, decoded->Entries);
    } else {
      w.Null();
    }
    w.Key("answer");
    if (f.answer.empty()) {
      w.Null();
    } else {
      w.String(base::HexEncode(f.answer.span()));
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace service
