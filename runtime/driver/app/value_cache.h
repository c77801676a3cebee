// ValueCache: the last saved value of every tag (key "table__device__tag"), read and replaced by many
// mapping threads at once. The keys are spread over independent shards, each with its own lock, so
// threads working on different tags rarely meet on one lock; each read and each store is atomic on
// its own. Entries live as long as the cache; nothing removes them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace driver {

class ValueCache {
 public:
  std::optional<double> Load(std::string_view key) const;
  void Store(std::string_view key, double value);
  size_t Size() const;

 private:
  static constexpr size_t kShards = 64;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, double, Hash, std::equal_to<>> values;
  };
  Shard& shard(size_t hash) { return shards_[(hash >> 7) % kShards]; }
  const Shard& shard(size_t hash) const { return shards_[(hash >> 7) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace driver
