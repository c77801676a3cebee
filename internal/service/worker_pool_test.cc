#include "internal/service/worker_pool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/wake_batch.h"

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

// A fire alarm goes ahead of every routine job queued, and takes its owner's earlier jobs along in their
// order: it never overtakes a frame its device sent before it. Other owners keep their order behind.
struct CountingWaker final : base::Waker {
  void Wake() noexcept override { ++wakes; }
  std::atomic<int> wakes{0};
};

bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The wake-ups a worker's jobs ask for are given once per run of jobs: after 16 jobs in a row, before the
// worker sleeps, and after a run of urgent jobs, never held while it waits for more work.
TEST(WorkerPoolTest, WakeUpsAskedForByJobsAreGivenOncePerRunOfJobs) {
  auto waker = std::make_shared<CountingWaker>();
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  WorkerPool pool(1, 64);
  ASSERT_TRUE(pool.TryPost([&] { started.set_value(); released.wait(); }, {}));
  started.get_future().wait();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.TryPost([&] { base::WakeBatch::WakeSoon(waker); ++ran; }, {}));
  }
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 20 && waker->wakes.load() == 2; }))
      << "ran " << ran.load() << ", woke " << waker->wakes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(waker->wakes.load(), 2) << "one after the first 16 jobs (the blocked one among them), one when idle";

  // An urgent job's wake-up does not wait for the routine job behind it to end.
  std::promise<void> started2, release2;
  std::shared_future<void> released2 = release2.get_future().share();
  ASSERT_TRUE(pool.TryPost([&] { started2.set_value(); released2.wait(); }, {}));
  started2.get_future().wait();
  std::promise<void> releaseRoutine;
  std::shared_future<void> routineReleased = releaseRoutine.get_future().share();
  ASSERT_TRUE(pool.TryPost([&] { base::WakeBatch::WakeSoon(waker); }, {}, WorkerPool::Lane{nullptr, true}));
  ASSERT_TRUE(pool.TryPost([&] { routineReleased.wait(); }, {}));
  release2.set_value();
  EXPECT_TRUE(WaitFor([&] { return waker->wakes.load() == 3; })) << "held behind a routine job";
  releaseRoutine.set_value();

  // Urgent jobs queued together are published together: one wake-up for the run of them, given before the
  // routine job behind them.
  std::promise<void> started3, release3, releaseRoutine3;
  std::shared_future<void> released3 = release3.get_future().share();
  std::shared_future<void> routine3Released = releaseRoutine3.get_future().share();
  ASSERT_TRUE(pool.TryPost([&] { started3.set_value(); released3.wait(); }, {}));
  started3.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.TryPost([&] { base::WakeBatch::WakeSoon(waker); }, {}, WorkerPool::Lane{nullptr, true}));
  }
  std::atomic<bool> routine3Done{false};
  ASSERT_TRUE(pool.TryPost([&] { routine3Released.wait(); routine3Done = true; }, {}));
  release3.set_value();
  EXPECT_TRUE(WaitFor([&] { return waker->wakes.load() == 4; })) << "held behind a routine job";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(waker->wakes.load(), 4) << "once for the three urgent jobs";
  releaseRoutine3.set_value();
  EXPECT_TRUE(WaitFor([&] { return routine3Done.load(); }));
}

TEST(WorkerPoolTest, AnUrgentJobGoesFirstWithItsOwnersEarlierJobs) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  const int a = 0, b = 0;  // two owners (connections), by address
  {
    WorkerPool pool(1, 64);
    ASSERT_TRUE(pool.TryPost([&] { started.set_value(); released.wait(); }, {}));
    started.get_future().wait();
    struct Post {
      const char* name;
      const void* owner;
      bool urgent;
    };
    for (const Post& p : {Post{"a1", &a, false}, Post{"b1", &b, false}, Post{"a2", &a, false}, Post{"x", nullptr, false},
                          Post{"b2", &b, false}, Post{"a3-fire", &a, true}, Post{"b3-fire", &b, true}}) {
      ASSERT_TRUE(pool.TryPost(record(p.name), {}, WorkerPool::Lane{p.owner, p.urgent})) << p.name;
    }
    release.set_value();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3-fire", "b1", "b2", "b3-fire", "x"}));
}

// A queue full of routine work still takes a fire alarm: the urgent lane has room of its own, and is
// itself bounded like the routine one.
TEST(WorkerPoolTest, TheUrgentLaneHasRoomOfItsOwn) {
  std::promise<void> started, release, ready;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1, 8);
    ASSERT_EQ(pool.urgentCapacity(), 1u);
    ASSERT_TRUE(pool.TryPost([&] { started.set_value(); released.wait(); }, {}));
    started.get_future().wait();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.TryPost([&] { ++ran; }, {}));
    WorkerPool::Job routine = [&] { ++ran; };
    EXPECT_FALSE(pool.TryPost(std::move(routine), {}));
    EXPECT_TRUE(pool.TryPost([&] { ++ran; }, {}, WorkerPool::Lane{nullptr, true}));
    WorkerPool::Job urgent = [&] { ++ran; };
    EXPECT_FALSE(pool.TryPost(std::move(urgent), [&] { ready.set_value(); }, WorkerPool::Lane{nullptr, true}));
    release.set_value();
    ready.get_future().wait();
    EXPECT_TRUE(pool.TryPost(std::move(urgent), {}, WorkerPool::Lane{nullptr, true}));
  }
  EXPECT_EQ(ran.load(), 10);
}

// The jobs of one owner never run at once and run in the order posted, however many workers there are;
// jobs of other owners run beside them.
TEST(WorkerPoolTest, JobsOfOneOwnerRunOneAtATimeInOrder) {
  constexpr int kJobs = 2000;
  const int a = 0, b = 0;
  std::atomic<int> inA{0}, overlaps{0}, nextA{0}, outOfOrder{0}, ranB{0};
  {
    WorkerPool pool(4, kJobs * 16);  // the urgent lane (an eighth) holds every job of owner a
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.TryPost(
          [&, i] {
            if (inA.fetch_add(1) != 0) ++overlaps;
            if (nextA.load() != i) ++outOfOrder;
            nextA.store(i + 1);
            std::this_thread::yield();
            inA.fetch_sub(1);
          },
          {}, WorkerPool::Lane{&a, i % 100 == 99}));
      ASSERT_TRUE(pool.TryPost([&] { ++ranB; }, {}, WorkerPool::Lane{&b, false}));
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(nextA.load(), kJobs);
  EXPECT_EQ(ranB.load(), kJobs);
}

}  // namespace
}  // namespace service
