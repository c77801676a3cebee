#include "internal/service/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(WorkerPoolTest, AFullQueueRefusesWorkAndSaysWhenThereIsRoom) {
  std::promise<void> started, release, ready;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1, 1);
    ASSERT_TRUE(pool.TryPost([&] { started.set_value(); released.wait(); ++ran; }, {}));
    started.get_future().wait();  // the worker holds the first job; the queue is empty
    ASSERT_TRUE(pool.TryPost([&] { ++ran; }, {}));
    WorkerPool::Job third = [&] { ++ran; };
    EXPECT_FALSE(pool.TryPost(std::move(third), [&] { ready.set_value(); }));
    ASSERT_TRUE(third) << "a refused job is left to its producer";
    release.set_value();
    ready.get_future().wait();  // the second job left the queue
    EXPECT_TRUE(pool.TryPost(std::move(third), {}));
  }
  EXPECT_EQ(ran.load(), 3) << "the destructor runs every queued job";
}

// With a deferring loop, a burst of posts costs at most one wake-up, and no job waits for ever.
TEST(WorkerPoolTest, ABurstOfPostsSharesOneDeferredWake) {
  std::mutex mu;
  std::vector<WorkerPool::Job> deferred;  // the loop's queue
  size_t defers = 0;
  std::atomic<int> ran{0};
  WorkerPool pool(2, 64, [&](WorkerPool::Job wake) {
    std::lock_guard lock(mu);
    deferred.push_back(std::move(wake));
    ++defers;
  });
  constexpr int kBursts = 50, kBurst = 3;
  for (int burst = 1; burst <= kBursts; ++burst) {
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(pool.TryPost([&] { ++ran; }, {}));
    std::vector<WorkerPool::Job> turn;
    {
      std::lock_guard lock(mu);
      turn.swap(deferred);
    }
    for (auto& wake : turn) wake();  // the loop's next turn
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran.load() < burst * kBurst && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(ran.load(), burst * kBurst) << "burst " << burst << ": a job was left waiting";
  }
  std::lock_guard lock(mu);
  EXPECT_LE(defers, static_cast<size_t>(kBursts));
}

}  // namespace
}  // namespace service
