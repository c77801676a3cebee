#include "runtime/conn/mq/partitioner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mq {
namespace {

TEST(PartitionerTest, HashFunctionsMatchPublishedCheckValues) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Crc32IEEE(""), 0u);
  EXPECT_EQ(Crc32IEEE("123456789"), 0xcbf43926u);
}

struct PartitionCase {
  std::string key;
  int32_t partitions;
  int32_t hash;       // FNV-1a as signed, remainder, negative negated
  int32_t reference;  // FNV-1a with the sign bit cleared, remainder
  int32_t crc32;      // CRC-32 as unsigned, remainder
};

// Expected values worked out from the hash values above; every key here hashes to a negative signed
// value, so the sign rules of the two FNV partitioners give different partitions.
TEST(PartitionerTest, EachPartitionerPlacesKnownKeys) {
  const std::vector<PartitionCase> cases = {
      {"a", 7, 6, 3, 4},
      {"a", 6, 0, 2, 3},
      {"foobar", 7, 4, 5, 6},
      {"p1/t1/d1", 7, 2, 0, 3},
      {"p1/t1/d1", 6, 4, 4, 3},
      {"", 7, 2, 0, 0},
      {"data", 7, 3, 6, 1},
      {"x", 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " over " + std::to_string(c.partitions));
    EXPECT_EQ(HashPartition(c.key, c.partitions), c.hash);
    EXPECT_EQ(ReferenceHashPartition(c.key, c.partitions), c.reference);
    EXPECT_EQ(CRC32Partition(c.key, c.partitions), c.crc32);
  }
}

TEST(PartitionerTest, NamesAreComparedExactlyAndUnknownNamesHash) {
  const std::vector<std::pair<std::string, Balancer>> cases = {
      {"Hash", Balancer::kHash},
      {"ReferenceHash", Balancer::kReferenceHash},
      {"CRC32Balancer", Balancer::kCRC32},
      {"Murmur2Balancer", Balancer::kRoundRobin},
      {"", Balancer::kHash},
      {"hash", Balancer::kHash},
      {"referencehash", Balancer::kHash},
      {"crc32balancer", Balancer::kHash},
      {"RoundRobin", Balancer::kHash},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParseBalancer(name), want);
  }
}

TEST(PartitionerTest, RoundRobinCyclesFromZero) {
  RoundRobin rr;
  std::vector<int32_t> got;
  for (int i = 0; i < 7; ++i) got.push_back(rr.Next(3));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0}));
}

}  // namespace
}  // namespace mq
