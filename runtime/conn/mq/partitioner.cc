/*
 * Maps a message key to a partition through one of two 32-bit hashes, or ignores the key and deals
 * partitions out in turn. The round-robin counter is the one piece of state kept between calls.
 * Each modulo needs a partition count above zero.
 */
#include "runtime/conn/mq/partitioner.h"

#include <zlib.h>

namespace mq {

Balancer ParseBalancer(std::string_view name) {
  if (name == "ReferenceHash") return Balancer::kReferenceHash;
  if (name == "CRC32Balancer") return Balancer::kCRC32;
  if (name == "Murmur2Balancer") return Balancer::kRoundRobin;
  return Balancer::kHash;
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    // XOR before multiply is what makes this FNV-1a; the other order would send keys to other
    // partitions.
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32IEEE(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed large inputs in pieces.
  while (!data.empty()) {
    uInt n = data.size() > 0x40000000u ? 0x40000000u : static_cast<uInt>(data.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

int32_t HashPartition(std::string_view key, int32_t partitions) {
  // Signed remainder truncates toward zero, so the result lies in (-partitions, partitions).
  int32_t p = static_cast<int32_t>(Fnv1a32(key)) % partitions;
  // "a" hashes to -468965076 as signed; over 7 partitions the remainder is -6, which gives
  // partition 6.
  return p < 0 ? -p : p;
}

int32_t ReferenceHashPartition(std::string_view key, int32_t partitions) {
  return static_cast<int32_t>(Fnv1a32(key) & 0x7fffffffu) % partitions;
}

int32_t CRC32Partition(std::string_view key, int32_t partitions) {
  return static_cast<int32_t>(Crc32IEEE(key) % static_cast<uint32_t>(partitions));
}

int32_t RoundRobin::Next(int32_t partitions) {
  return static_cast<int32_t>(next_.fetch_add(1, std::memory_order_relaxed) % static_cast<uint64_t>(partitions));
}

}  // namespace mq
