#include "internal/service/worker_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "pkg/base/spin_mutex.h"
#include "pkg/base/thread_name.h"
#include "pkg/base/wake_batch.h"

namespace service {

WorkerPool::WorkerPool(size_t threads, size_t capacity, Defer defer)
    : capacity_(std::max<size_t>(1, capacity)),
      urgentCapacity_(std::max<size_t>(1, capacity_ / 8)),
      defer_(std::move(defer)) {
  base::SpinBeforeSleeping(mu_);
  threads = std::max<size_t>(1, threads);
  running_.reserve(threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] {
    base::NameThisThread("gbt-mapping");
    Run();
  });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TryPost(Job&& job, Job ready, Lane lane) {
  bool wakeNow = false, deferWake = false;
  {
    std::lock_guard lock(mu_);
    // An urgent job may take any free room of the routine lane, and beyond it room of its own.
    const size_t queued = urgent_.size() + routine_.size();
    if (lane.urgent ? queued >= capacity_ && urgent_.size() >= urgentCapacity_ : routine_.size() >= capacity_) {
      if (ready) waiting_.push_back(std::move(ready));
      return false;
    }
    if (lane.urgent) {
      if (lane.owner != nullptr) PromoteLocked(lane.owner);
      urgent_.push_back(Entry{std::move(job), lane.owner});
    } else {
      routine_.push_back(Entry{std::move(job), lane.owner});
    }
    if (sleeping_ > 0) {
      if (!defer_ || lane.urgent) {
        wakeNow = true;  // an urgent job does not wait for the loop's turn to end
      } else if (!wakeDeferred_) {
        wakeDeferred_ = deferWake = true;
      }
    }
  }
  if (wakeNow) cv_.notify_one();
  if (deferWake) defer_([this] { Wake(); });
  return true;
}

void WorkerPool::PromoteLocked(const void* owner) {
  auto first = std::find_if(routine_.begin(), routine_.end(), [owner](const Entry& e) { return e.owner == owner; });
  if (first == routine_.end()) return;
  // One pass from the first match: matches move to the urgent lane, the others close up behind.
  auto kept = first;
  for (auto it = first; it != routine_.end(); ++it) {
    if (it->owner == owner) {
      urgent_.push_back(std::move(*it));
    } else {
      *kept++ = std::move(*it);
    }
  }
  routine_.erase(kept, routine_.end());
}

bool WorkerPool::RunningLocked(const void* owner) const {
  return owner != nullptr && std::find(running_.begin(), running_.end(), owner) != running_.end();
}

bool WorkerPool::TakeLocked(Entry& out, bool& fromUrgent) {
  for (auto* lane : {&urgent_, &routine_}) {
    fromUrgent = lane == &urgent_;
    // Nearly always the first job is runnable; a job behind its owner's running one is passed over.
    for (auto it = lane->begin(); it != lane->end(); ++it) {
      if (RunningLocked(it->owner)) continue;
      out = std::move(*it);
      lane->erase(it);
      if (out.owner != nullptr) running_.push_back(out.owner);
      return true;
    }
  }
  return false;
}

size_t WorkerPool::RunnableLocked(size_t limit) const {
  constexpr size_t kMost = 16;  // a woken worker that finds more runnable work wakes the next one itself
  const void* owners[kMost];
  size_t n = 0;
  limit = std::min(limit, kMost);
  for (const auto* lane : {&urgent_, &routine_}) {
    for (const Entry& e : *lane) {
      if (n >= limit) return n;
      if (e.owner != nullptr) {
        if (RunningLocked(e.owner) || std::find(owners, owners + n, e.owner) != owners + n) continue;
        owners[n] = e.owner;
      } else {
        owners[n] = nullptr;
      }
      ++n;
    }
  }
  return n;
}

void WorkerPool::Wake() {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    wakeDeferred_ = false;
    if (sleeping_ > 0) n = RunnableLocked(sleeping_);
  }
  if (n > 1) {
    cv_.notify_all();
  } else if (n == 1) {
    cv_.notify_one();
  }
}

void WorkerPool::Run() {
  // The wake-ups the jobs ask for (the transport, for their publishes) are given once for a run of jobs:
  // before this worker sleeps, after kBatchJobs jobs, and when the urgent lane has no job left to run
  // after some of its jobs ran (a fire alarm's publish goes before any routine job runs, and the fire
  // alarms and their devices' earlier frames queued together go in one write).
  constexpr size_t kBatchJobs = 16;
  base::WakeBatch wakes;
  size_t batched = 0;
  const void* finished = nullptr;  // the owner of the job this worker ran last
  bool urgentRun = false;  // jobs of the urgent lane ran since the last flush
  for (;;) {
    Entry entry;
    Job ready;
    bool wakeOther = false;
    bool fromUrgent = false;
    {
      std::unique_lock lock(mu_);
      const bool freed = finished != nullptr;
      if (freed) {
        running_.erase(std::find(running_.begin(), running_.end(), finished));
        finished = nullptr;
      }
      while (!TakeLocked(entry, fromUrgent)) {
        if (wakes.holding()) {
          lock.unlock();
          wakes.Flush();
          batched = 0;
          urgentRun = false;
          lock.lock();
          continue;  // the queue may have changed meanwhile
        }
        if (stopping_ && urgent_.empty() && routine_.empty()) {
          cv_.notify_all();  // workers that found only another owner's jobs left sleep until now
          return;            // stopping and drained
        }
        ++sleeping_;
        cv_.wait(lock);
        --sleeping_;
      }
      // The owner freed may have a job another worker can run while this one runs the job it took (a
      // worker woken for a job that cannot run yet would only sleep again).
      wakeOther = freed && sleeping_ > 0 && RunnableLocked(1) > 0;
      if (!waiting_.empty()) {
        ready = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (wakeOther) cv_.notify_one();
    if (urgentRun && !fromUrgent) {
      wakes.Flush();
      batched = 0;
      urgentRun = false;
    }
    if (ready) ready();
    entry.job();
    entry.job = nullptr;  // what the job holds is released before the next one is taken
    finished = entry.owner;
    if (fromUrgent) urgentRun = true;
    if (++batched >= kBatchJobs) {
      wakes.Flush();
      batched = 0;
      urgentRun = false;
    }
  }
}

}  // namespace service
