// DeviceLiveness: the offline warnings of one server (server.offlineAfter). A configured device that no
// connection has heard from for offlineAfter, connected or not, gets one warning through App::WriteWarning;
// once it is heard again, one recovery through App::WriteWarningRecovery with the same id. The warning is
// the device's own (its table and device id), so the platform files it under the device.
//
// One offline spell gives one warning and one recovery, whatever happens meanwhile: reconnections, a device
// that never connects, several connections hearing it, a start that configures it again. A publish that
// fails is tried again at the next check until it is published; a recovery is published only after its
// warning. A device heard again before its warning could be published still gets the warning first, then
// the recovery: the spell happened. The state is kept in memory only: a new process starts afresh.
//
// Threads: check runs on the server's periodic check and only updates the state (its own mutex, never held
// while publishing); the publishes are made one at a time on the liveness thread (publishLater), started
// the first time something is owed, so no frame and no I/O thread waits for a broker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/service/types.h"
#include "pkg/base/clock.h"

namespace driver {
class App;
}  // namespace driver

namespace service {

// When each configured device was last heard, by any connection; a device not heard is absent.
using HeardTimes = std::unordered_map<const BuiltinDevice*, base::Time>;

// The id of the offline warning of device `deviceId` of table `tableId`: a name-based UUID (version 5,
// SHA-1, of the table and device id), the same for the same device in every process, so the platform can
// match a recovery to its warning.
std::string OfflineWarningId(std::string_view tableId, std::string_view deviceId);

class DeviceLiveness {
 public:
  // Warns of devices silent for `offlineAfter` (> 0) through `app`, which must outlive this object.
  DeviceLiveness(driver::App& app, std::chrono::nanoseconds offlineAfter);
  // Stops the liveness thread after the publish under way.
  ~DeviceLiveness();
  DeviceLiveness(const DeviceLiveness&) = delete;
  DeviceLiveness& operator=(const DeviceLiveness&) = delete;

  // Brings the state up to `now` for the devices of `devices` (the latest start's registry), heard last
  // as `heard` says: a device silent for offlineAfter since it was last heard (or, never heard, since the
  // first check that found it configured) is offline and owes a warning; an offline device heard again owes
  // a recovery. Devices no longer configured are forgotten. Publishes nothing. Returns whether a warning
  // or a recovery is owed. Thread-safe.
  bool check(base::Time now, const BuiltinDevices& devices, const HeardTimes& heard);

  // Publishes what is owed, on the calling thread, one write at a time (each may wait up to mq.timeout for
  // the broker): per device the warning, then the recovery. A failed write stays owed; its first failure
  // in a spell is logged. Returns the number of writes still owed. One call at a time runs; thread-safe.
  size_t publishOwed();

  // Has publishOwed run on the liveness thread and returns at once; calls while it runs make it run once
  // more, never pile up.
  void publishLater();

 private:
  struct State {
    std::string table, device, address, id;
    base::Time since{};                      // the first check that found it configured
    std::optional<base::Time> heard;         // last heard, by any connection of this process
    uint64_t spell = 0;                      // offline spells so far
    bool offline = false;                    // silent past offlineAfter and its recovery not yet published
    bool warned = false;                     // the spell's warning was published
    bool failing = false;                    // the last write of the spell failed (logged once)
    std::optional<base::Time> silentFrom;    // last heard when the spell began; none: never heard
    base::Time detected{};                   // when the spell began
    std::optional<base::Time> back;          // heard again during the spell, at
    uint64_t checked = 0;                    // the check that found it configured last
  };
  struct Owed;

  // Publishes one owed write; records the outcome under mu_. Returns whether it was published.
  bool publish(const Owed& w);
  void run();

  driver::App& app_;
  const std::chrono::nanoseconds offlineAfter_;

  std::mutex mu_;  // the state; never held while publishing
  std::unordered_map<std::string, State> states_;  // by table and device id
  uint64_t checks_ = 0;

  std::mutex publishMu_;  // one publishOwed at a time

  std::mutex threadMu_;  // the liveness thread and its requests
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // set by the destructor: a publishOwed under way ends after its write
  std::thread thread_;  // started by the first publishLater
};

}  // namespace service
