// FrameCaptures: the frame inspector's captures of a server. An operator asks for a device's traffic for a
// few minutes; while the capture lasts, the frames of that device (received, and the commands sent to it)
// are kept with the answer each received frame got, the last kFramesKept of them. A capture ends by
// itself when its time is up; then its frames are let go. Nothing is kept for a device not being captured.
//
// Cost on the frame path: while no device is captured, active() (one relaxed atomic load) is all a frame
// pays: no lock, no allocation, no decoding. While some are, record() compares the frame's address with the
// captured ones (a few relaxed loads); only a frame of a captured device copies its bytes and takes the
// lock. Frames are kept as bytes and decoded when they are read (GET), never on the frame path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/protocol/data_unit.h"

namespace service {

// What the frame inspector's requests come to.
struct CaptureReply {
  enum class Outcome { kOk, kNotHeard, kNoCapture, kTooMany };
  Outcome outcome = Outcome::kOk;
  std::string json;  // kOk: the answer
};

class FrameCaptures {
 public:
  // Devices captured at once, and frames kept per device (the latest).
  static constexpr size_t kMaxDevices = 16;
  static constexpr size_t kFramesKept = 256;

  enum class Direction : uint8_t { kIn, kOut };

  // Captures timed by `clock`, which must outlive them.
  explicit FrameCaptures(const base::Clock& clock = base::SystemClock());
  FrameCaptures(const FrameCaptures&) = delete;
  FrameCaptures& operator=(const FrameCaptures&) = delete;

  // Whether any device is being captured. Any thread.
  bool active() const { return active_.load(std::memory_order_relaxed) != 0; }

  // Keeps a frame of the device `address` (twelve hex digits of either case) if it is being captured:
  // received (`kIn`, with the answer queued for it, empty when none) or sent to it (`kOut`, a command).
  // `at` is when it arrived or was queued. A capture whose time is up ends here. Any thread.
  void record(std::string_view address, Direction direction, base::Time at, std::span<const uint8_t> frame,
              const base::Bytes& answer = {});

  // Starts capturing the device `key` (AddressKey) for `minutes`, or extends its capture to end `minutes`
  // from now (a capture never ends earlier than it would have). Returns the end, or nothing when
  // kMaxDevices other devices are being captured. Any thread.
  std::optional<base::Time> start(uint64_t key, std::chrono::minutes minutes);

  // The frames kept of the device `key`, oldest first, as a JSON array of
  // {"time","direction","hex","entries","answer"}; nothing when it is not being captured. Any thread.
  std::optional<std::string> framesJSON(uint64_t key);

  // Ends the captures whose time is up (also done by record, start and framesJSON for the devices they
  // touch). Any thread.
  void expire();

 private:
  struct Frame {
    base::Time at;
    Direction direction;
    base::Bytes raw;
    base::Bytes answer;
  };
  struct Slot {
    base::Time until{};
    std::vector<Frame> ring;  // at most kFramesKept; next is the oldest once full
    size_t next = 0;
  };
  static constexpr uint64_t kUsed = uint64_t{1} << 48;  // a slot's key: the 48 address bits | kUsed; 0 when free

  // Under lock_.
  void endLocked(size_t slot);
  void expireLocked(base::Time now);
  int findLocked(uint64_t tagged) const;

  const base::Clock& clock_;
  std::atomic<uint32_t> active_{0};
  // Written under lock_, read without it by record.
  std::array<std::atomic<uint64_t>, kMaxDevices> keys_{};
  mutable std::mutex lock_;
  std::array<Slot, kMaxDevices> slots_;
  // Decodes kept frames for framesJSON; its warnings are not logged again.
  const std::shared_ptr<const protocol::DataUnitDecoders> decoders_;
};

}  // namespace service
