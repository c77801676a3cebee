/*
 * Finds configured devices that have been silent for offlineAfter_ and publishes a warning for
 * each such spell, then a recovery once the device is heard again. check updates the per-device
 * states under mu_ and tells whether a write is owed. publishOwed copies what is owed under that
 * lock and hands it to publish, which writes without the lock and records the outcome afterwards.
 * A failed write stays owed until the next publishOwed. publishLater leaves that work to one
 * background thread, which the destructor stops and joins.
 */
#include "internal/service/device_liveness.h"

#include <openssl/evp.h>

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/timefmt.h"
#include "runtime/driver/contracts.h"
#include "runtime/driver/duration.h"
#include "runtime/logger/logger.h"

namespace service {

namespace {

// The name space of the offline warnings' ids: fixed for good, or every id changes.
constexpr std::array<uint8_t, 16> kOfflineNamespace = {0xe3, 0xa6, 0xb8, 0x03, 0x39, 0x97, 0x4b, 0xbb,
                                                       0xbb, 0x33, 0xba, 0xa3, 0xc5, 0x8a, 0xeb, 0xd1};

// The NUL keeps pairs apart that would otherwise join alike, such as "ab","c" and "a","bc".
std::string Key(std::string_view table, std::string_view device) {
  std::string key;
  key.reserve(table.size() + 1 + device.size());
  key.append(table).push_back('\0');
  key.append(device);
  return key;
}

}  // namespace

std::string OfflineWarningId(std::string_view tableId, std::string_view deviceId) {
  // Version 5: SHA-1 of the name space and the name (the table id, a NUL byte, the device id), 16 bytes
  // of it with the version and variant bits set.
  std::string input(kOfflineNamespace.begin(), kOfflineNamespace.end());
  // The same key indexes states_, so changing its form would also change the published ids.
  input += Key(tableId, deviceId);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &n, EVP_sha1(), nullptr);
  // Only the marker bits are replaced: 0xab in byte 6 becomes 0x5b, and 0xff in byte 8 becomes
  // 0xbf.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    fmt::format_to(std::back_inserter(id), "{:02x}", digest[i]);
  }
  return id;
}

// A write owed, as collected under the lock and made without it.
struct DeviceLiveness::Owed {
  // Finds the state again after the write; a pointer would not do, as check may erase the entry
  // meanwhile.
  std::string key;
  uint64_t spell = 0;
  bool warned = false;  // the warning was published: only the recovery is owed
  std::optional<base::Time> back;
  entity::Warn warn;
};

DeviceLiveness::DeviceLiveness(driver::App& app, std::chrono::nanoseconds offlineAfter)
    : app_(app), offlineAfter_(offlineAfter) {}

// stopping_ is set under threadMu_ so the worker cannot miss the wake-up between its test and its
// sleep, and publishLater can start no thread afterwards. stopped_ ends a pass between two writes;
// the join still waits for a write in progress.
DeviceLiveness::~DeviceLiveness() {
  {
    std::lock_guard lock(threadMu_);
    stopping_ = true;
  }
  stopped_.store(true, std::memory_order_relaxed);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DeviceLiveness::check(base::Time now, const BuiltinDevices& devices, const HeardTimes& heard) {
  std::lock_guard lock(mu_);
  // Stamped on each device seen in this call, so that entries with an older number can be dropped
  // at the end.
  const uint64_t check = ++checks_;
  bool owed = false;
  for (const BuiltinDevice& d : devices.all()) {
    auto [it, added] = states_.try_emplace(Key(d.TableId, d.ID));
    State& s = it->second;
    // A device never heard has its silence counted from the first check that saw it, not from the
    // epoch.
    if (added) {
      s.table = d.TableId;
      s.device = d.ID;
      s.id = OfflineWarningId(d.TableId, d.ID);
      s.since = now;
    }
    s.address = d.DeviceAddress;
    s.checked = check;
    // `heard` is keyed by the entry's address, so it must be built from this same `devices`. The
    // stored time only moves forward, and a device missing from `heard` keeps its last one.
    if (auto h = heard.find(&d); h != heard.end() && (!s.heard || h->second > *s.heard)) s.heard = h->second;
    if (!s.offline) {
      // Reaching the limit is enough: with 60 s, a device last heard at 0 s is online at 59 s and
      // offline at 60 s.
      if (now - (s.heard ? *s.heard : s.since) >= offlineAfter_) {
        s.offline = true;
        s.warned = s.failing = false;
        ++s.spell;
        // Frozen for the spell: only a time later than this one counts as being back.
        s.silentFrom = s.heard;
        s.detected = now;
        s.back.reset();
      }
    } else if (!s.back && s.heard && (!s.silentFrom || *s.heard > *s.silentFrom)) {
      // Set once per spell, so later frames do not move the recovery time. A device silent again
      // before its recovery is published starts a new spell only after publish has cleared
      // offline.
      s.back = s.heard;
    }
    owed = owed || (s.offline && (!s.warned || s.back));
  }
  // Devices no longer in `devices` are forgotten, along with anything still owed for them.
  std::erase_if(states_, [check](const auto& e) { return e.second.checked != check; });
  return owed;
}

size_t DeviceLiveness::publishOwed() {
  // Held for the whole pass, so two callers cannot both collect and send the same warning; mu_ is
  // taken inside it, never the other way round.
  std::lock_guard publishing(publishMu_);
  std::vector<Owed> owed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, s] : states_) {
      if (!s.offline || (s.warned && !s.back)) continue;
      Owed w{.key = key, .spell = s.spell, .warned = s.warned, .back = s.back};
      w.warn.ID = s.id;
      w.warn.TableId = s.table;
      w.warn.TableDataId = s.device;
      w.warn.Level = "warning";
      w.warn.WarningType = {"offline"};
      w.warn.Time = s.detected;
      w.warn.Alert = true;
      const std::string after = driver::FormatDuration(offlineAfter_);
      w.warn.Desc = s.silentFrom
                        ? fmt::format("设备离线: 设备表={},设备={},设备地址={}. 最后收到数据的时间 {}, 超过 {} 未收到数据",
                                      s.table, s.device, s.address, base::FormatDateTime(*s.silentFrom), after)
                        : fmt::format("设备离线: 设备表={},设备={},设备地址={}. 自 {} 起未收到过数据, 超过 {} 未收到数据",
                                      s.table, s.device, s.address, base::FormatDateTime(s.since), after);
      owed.push_back(std::move(w));
    }
  }
  size_t left = 0;
  for (const Owed& w : owed) {
    if (stopped_.load(std::memory_order_relaxed)) break;
    if (!w.warned && !publish(w)) {
      // A recovery is not tried before its warning is out, so a failed warning leaves two writes
      // owed when the device is already back.
      left += w.back ? 2 : 1;
      continue;
    }
    if (w.back) {
      // The same key and spell with warned set makes publish send the recovery for this warning.
      Owed recovery = w;
      recovery.warned = true;
      if (!publish(recovery)) ++left;
    }
  }
  return left;
}

bool DeviceLiveness::publish(const Owed& w) {
  const bool recovery = w.warned;
  base::Status st;
  if (recovery) {
    entity::WarnRecovery r;
    r.ID = {w.warn.ID};
    r.Data.Time = w.back;
    st = app_.WriteWarningRecovery(base::Context(), w.warn.TableId, w.warn.TableDataId, r);
  } else {
    st = app_.WriteWarning(base::Context(), w.warn);
  }
  bool logFailure = false;
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(w.key);
    // check may have dropped the state while the write ran without mu_; the outcome is then
    // returned but neither recorded nor logged.
    if (it == states_.end() || it->second.spell != w.spell || !it->second.offline) return st.ok();  // forgotten
    State& s = it->second;
    if (st.ok()) {
      s.failing = false;
      if (recovery) {
        // Ends the spell; the next check judges the device afresh.
        s.offline = s.warned = false;
        s.back.reset();
      } else {
        s.warned = true;
      }
    } else {
      // Only the first failure of a run is logged: three failed tries in a row give one line, and
      // a success rearms it.
      logFailure = !s.failing;
      s.failing = true;
    }
  }
  const std::string& table = w.warn.TableId;
  const std::string& device = w.warn.TableDataId;
  if (st.ok()) {
    if (recovery) {
      logger::Infof("设备恢复在线: 设备表={},设备={}. 已发送离线告警恢复 {}", table, device, w.warn.ID);
    } else {
      logger::Warnf("{} (告警 {})", w.warn.Desc, w.warn.ID);
    }
  } else if (logFailure) {
    logger::Warnf("发送设备离线告警{}失败: 设备表={},设备={}. {}, 稍后重试", recovery ? "恢复" : "", table, device,
                  st.message());
  }
  return st.ok();
}

void DeviceLiveness::publishLater() {
  {
    std::lock_guard lock(threadMu_);
    if (stopping_) return;
    // A flag, not a count: requests made before the worker picks them up share one pass.
    requested_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void DeviceLiveness::run() {
  std::unique_lock lock(threadMu_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    // Cleared before the pass, so a request arriving during it causes another; the lock is
    // released so that publishLater does not wait for the writes.
    requested_ = false;
    lock.unlock();
    publishOwed();
    lock.lock();
  }
}

}  // namespace service
