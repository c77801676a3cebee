#include "internal/service/worker_pool.h"

#include <atomic>
#include <future>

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

}  // namespace
}  // namespace service
