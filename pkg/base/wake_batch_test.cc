#include "pkg/base/wake_batch.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

struct CountingWaker final : Waker {
  void Wake() noexcept override { ++wakes; }
  int wakes = 0;
};

TEST(WakeBatchTest, WakeUpsAreHeldWhileABatchIsOpenAndGivenOnceEach) {
  auto a = std::make_shared<CountingWaker>();
  auto b = std::make_shared<CountingWaker>();
  WakeBatch::WakeSoon(a);
  EXPECT_EQ(a->wakes, 1) << "without a batch a wake-up is given at once";
  {
    WakeBatch batch;
    for (int i = 0; i < 5; ++i) WakeBatch::WakeSoon(a);
    WakeBatch::WakeSoon(b);
    EXPECT_EQ(a->wakes, 1);
    EXPECT_TRUE(batch.holding());
    {
      WakeBatch inner;  // adds nothing: its end gives nothing
      WakeBatch::WakeSoon(b);
    }
    EXPECT_EQ(b->wakes, 0);
    batch.Flush();
    EXPECT_EQ(a->wakes, 2) << "five asks, one wake-up";
    EXPECT_EQ(b->wakes, 1);
    EXPECT_FALSE(batch.holding());
    WakeBatch::WakeSoon(a);
    std::thread other([&] { WakeBatch::WakeSoon(b); });  // another thread has no batch open
    other.join();
    EXPECT_EQ(b->wakes, 2);
    WakeBatch::FlushCurrent();  // what a thread about to wait does
    EXPECT_EQ(a->wakes, 3);
    WakeBatch::WakeSoon(a);
  }
  EXPECT_EQ(a->wakes, 4) << "the batch's end gives what it holds";
  WakeBatch::FlushCurrent();  // no batch open: nothing to do
}

}  // namespace
}  // namespace base
