// WaitDone: the completion of one asynchronous write that its caller waits for, for the synchronous
// forms of the App's writes.
#pragma once

#include <condition_variable>
#include <mutex>

#include "pkg/base/status.h"
#include "pkg/base/wake_batch.h"
#include "runtime/driver/contracts.h"

namespace driver {

class WaitDone final : public WriteDone {
 public:
  void Done(const base::Status& status) noexcept override {
    std::lock_guard lk(mu_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }

  // The outcome, once Done has been called. The writes this serves complete within their own deadline
  // (the publish timeout, the call deadline), so this waits for nothing else.
  base::Status Wait() {
    base::WakeBatch::FlushCurrent();  // the transport's thread, if this thread holds its wake-up
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_; });
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Status status_;
};

}  // namespace driver
