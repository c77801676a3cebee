// HandlerPool: runs every task at once on a thread of its own, so that no platform request waits for
// another however long the driver takes. Threads are reused while tasks keep coming and end after
// staying idle for a while, so a burst of slow requests does not leave its threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace driver {

class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Waits for the running tasks to finish and joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts `task` on an idle thread, or on a new one when none is idle; never waits. A task must not
  // throw. Thread-safe.
  void Run(std::function<void()> task);
  // Threads alive now (running or idle).
  size_t Threads() const;

 private:
  void work(uint64_t id);
  void reap(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // ended threads not joined yet
};

}  // namespace driver
