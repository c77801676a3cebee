#include "internal/service/worker_pool.h"

#include <algorithm>
#include <utility>

namespace service {

WorkerPool::WorkerPool(size_t threads, size_t capacity, Defer defer)
    : capacity_(std::max<size_t>(1, capacity)), defer_(std::move(defer)) {
  threads = std::max<size_t>(1, threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TryPost(Job&& job, Job ready) {
  bool wakeNow = false, deferWake = false;
  {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= capacity_) {
      if (ready) waiting_.push_back(std::move(ready));
      return false;
    }
    jobs_.push_back(std::move(job));
    if (sleeping_ > 0) {
      if (!defer_) {
        wakeNow = true;
      } else if (!wakeDeferred_) {
        wakeDeferred_ = deferWake = true;
      }
    }
  }
  if (wakeNow) cv_.notify_one();
  if (deferWake) defer_([this] { Wake(); });
  return true;
}

void WorkerPool::Wake() {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    wakeDeferred_ = false;
    n = std::min(jobs_.size(), sleeping_);
  }
  if (n > 1) {
    cv_.notify_all();
  } else if (n == 1) {
    cv_.notify_one();
  }
}

void WorkerPool::Run() {
  for (;;) {
    Job job, ready;
    {
      std::unique_lock lock(mu_);
      if (!stopping_ && jobs_.empty()) {
        ++sleeping_;
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --sleeping_;
      }
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!waiting_.empty()) {
        ready = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (ready) ready();
    job();
  }
}

}  // namespace service
