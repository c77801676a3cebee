// The Kafka partitioners selectable by `mq.kafka.balancer`. Pure functions of the key and the partition
// count, so the partition a key lands in is the same whichever client sends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace mq {

enum class Balancer {
  kHash,           // "Hash" and every unknown name: FNV-1a 32, as signed, modulo, negative negated
  kReferenceHash,  // "ReferenceHash": FNV-1a 32 with the sign bit cleared, modulo
  kCRC32,          // "CRC32Balancer": CRC-32 (IEEE) as unsigned, modulo
  kRoundRobin,     // "Murmur2Balancer": round robin over the partitions
};

// The partitioner for a configured name, compared exactly (letter case matters).
Balancer ParseBalancer(std::string_view name);

uint32_t Fnv1a32(std::string_view data);
uint32_t Crc32IEEE(std::string_view data);

// Partition of `key` among `partitions` (> 0) partitions.
int32_t HashPartition(std::string_view key, int32_t partitions);
int32_t ReferenceHashPartition(std::string_view key, int32_t partitions);
int32_t CRC32Partition(std::string_view key, int32_t partitions);

// Hands out 0, 1, 2, ... modulo the partition count, starting at 0. Thread-safe.
class RoundRobin {
 public:
  int32_t Next(int32_t partitions);

 private:
  std::atomic<uint64_t> next_{0};
};

}  // namespace mq
