// Which platform table each device belongs to, as the last start configuration listed them. Rebuilt
// whole by every start request that decodes and swapped in at once, so readers (point publishing on
// many threads) see either the previous configuration or the new one, never a half-built one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/driver/entity/instance.h"

namespace driver {

// One configuration's device → table facts. Immutable once built.
struct DeviceTables {
  // Device id → the last table that lists it (`cacheConfig`).
  std::unordered_map<std::string, std::string> table;
  // Device id → every table that lists it, in first-listed order, without repeats (`cacheConfigNum`).
  std::unordered_map<std::string, std::vector<std::string>> tables;

  static std::shared_ptr<const DeviceTables> From(const entity::Instance& instance);
};

// The current DeviceTables behind an atomic pointer. Thread-safe.
class DeviceTableCache {
 public:
  DeviceTableCache() : current_(std::make_shared<const DeviceTables>()) {}

  std::shared_ptr<const DeviceTables> Load() const { return current_.load(std::memory_order_acquire); }
  void Store(std::shared_ptr<const DeviceTables> tables) { current_.store(std::move(tables), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const DeviceTables>> current_;
};

}  // namespace driver
