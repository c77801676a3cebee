/*
 * A key's hash picks its shard, and the work happens under that shard's lock alone: shared for
 * loads and for counting, exclusive for stores.
 */
#include "runtime/driver/app/value_cache.h"

#include <mutex>

namespace driver {

std::optional<double> ValueCache::Load(std::string_view key) const {
  size_t h = Hash()(key);
  const Shard& s = shard(h);
  std::shared_lock<std::shared_mutex> lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Store(std::string_view key, double value) {
  size_t h = Hash()(key);
  Shard& s = shard(h);
  std::unique_lock<std::shared_mutex> lock(s.mu);
  auto it = s.values.find(key);
  if (it != s.values.end()) {
    it->second = value;
  } else {
    s.values.emplace(std::string(key), value);
  }
}

// Shards are counted one after another, so while other threads store, the sum may match no single
// moment.
size_t ValueCache::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    n += s.values.size();
  }
  return n;
}

}  // namespace driver
