#include "runtime/driver/app/value_cache.h"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace driver {
namespace {

TEST(ValueCacheTest, StoresReplacesAndKeepsKeysApart) {
  ValueCache c;
  EXPECT_FALSE(c.Load("t__d__a"));
  c.Store("t__d__a", 1.5);
  c.Store("t__d__b", 2);
  c.Store("t__d__a", 3);
  EXPECT_EQ(c.Load("t__d__a"), 3.0);
  EXPECT_EQ(c.Load("t__d__b"), 2.0);
  EXPECT_EQ(c.Size(), 2u);
}

// Threads storing and reading their own keys see only their own values (a torn or lost store would
// show up as another value or a missing key).
TEST(ValueCacheTest, ConcurrentThreadsOnTheirOwnKeys) {
  ValueCache c;
  constexpr int kThreads = 4, kKeys = 500;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          std::string key = fmt::format("t{}__d__{}", t, k);
          c.Store(key, round * 1000 + k);
          if (c.Load(key) != round * 1000.0 + k) ++wrong[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(c.Size(), static_cast<size_t>(kThreads * kKeys));
}

}  // namespace
}  // namespace driver
