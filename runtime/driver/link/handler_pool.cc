#include "runtime/driver/link/handler_pool.h"

#include <utility>

namespace driver {

HandlerPool::HandlerPool(std::chrono::milliseconds idle) : idle_timeout_(idle) {}

HandlerPool::~HandlerPool() {
  std::unordered_map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& [id, t] : threads) t.join();
}

void HandlerPool::Run(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  reap(lock);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
    return;
  }
  uint64_t id = next_id_++;
  threads_.emplace(id, std::thread([this, id] { work(id); }));
}

size_t HandlerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size() - finished_.size();
}

// Joins the threads that have ended; they are past their last use of the lock, so the join is brief.
void HandlerPool::reap(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  for (std::thread& t : done) t.join();
  lock.lock();
}

void HandlerPool::work(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken || tasks_.empty()) break;  // idle too long, or stopping with nothing left to do
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
  if (!stopping_) finished_.push_back(id);
}

}  // namespace driver
