#include "runtime/driver/link/handler_pool.h"

#include <exception>
#include <utility>

#include "runtime/logger/logger.h"

namespace driver {

HandlerPool::HandlerPool(HandlerLimits limits, Spawn spawn)
    : limits_(limits),
      spawn_(spawn ? std::move(spawn) : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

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

base::Status HandlerPool::Run(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  reap(lock);
  const size_t alive = threads_.size() - finished_.size();
  const size_t busy = alive - idle_;
  // Tasks already queued beyond the idle threads wait for a busy one to finish.
  const size_t waiting = tasks_.size() > idle_ ? tasks_.size() - idle_ : 0;
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return base::Status::Ok();
  }
  if (alive < limits_.threads) {
    tasks_.push_back(std::move(task));
    uint64_t id = next_id_;
    try {
      std::thread t = spawn_([this, id] { work(id); });
      threads_.emplace(id, std::move(t));
      ++next_id_;
    } catch (const std::exception& e) {
      // The lock is held, so no thread has taken the task: it leaves unrun with the reason.
      tasks_.pop_back();
      return base::Errorf("无法创建处理线程({}个运行中): {}", busy, e.what());
    }
    return base::Status::Ok();
  }
  if (waiting >= limits_.queue) {
    return base::Errorf("请求队列已满: {}个处理中, {}个等待", busy, waiting);
  }
  tasks_.push_back(std::move(task));
  return base::Status::Ok();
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
      bool woken = cv_.wait_for(lock, limits_.idle, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken || tasks_.empty()) break;  // idle too long, or stopping with nothing left to do
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {  // a handler must not throw; if one does, only its task ends
      logger::Errorf("请求处理异常: {}", e.what());
    } catch (...) {
      logger::Errorf("请求处理异常: unknown exception");
    }
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
  if (!stopping_) finished_.push_back(id);
}

}  // namespace driver
