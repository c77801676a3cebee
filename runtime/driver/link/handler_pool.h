// HandlerPool: runs the handlers of platform requests. Requests are rare and may be slow (a command can
// take minutes), so they must not wait for one another: each task starts at once on an idle thread or on
// a new one. Their number is capped all the same: at most `threads` run at once and at most `queue` more
// wait behind them; threads are reused while tasks keep coming and end after staying idle for a while, so
// a burst of slow requests does not leave its threads behind.
//
// A full queue is answered at once, never waited for: `Run` returns an error and the caller answers the
// request with it. Waiting would stop the stream worker from reading, and so hold back every later
// request of that stream, the quick ones included, behind requests that may each take minutes; the
// manager is better told at once that the driver is busy. A thread or the memory for a task that cannot
// be had is answered the same way; neither ever ends the process.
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

#include "pkg/base/status.h"

namespace driver {

struct HandlerLimits {
  size_t threads = 1024;  // tasks running at once
  size_t queue = 4096;    // tasks waiting for a thread once `threads` run
  std::chrono::milliseconds idle = std::chrono::seconds(10);  // an idle thread ends after this
};

class HandlerPool {
 public:
  // Starts a thread by calling `spawn` with the thread's body; a `spawn` that throws (as std::thread does
  // when the system is out of threads) refuses the task that needed the thread. Default: std::thread.
  using Spawn = std::function<std::thread(std::function<void()> body)>;
  explicit HandlerPool(HandlerLimits limits = {}, Spawn spawn = {});
  // Waits for the running and queued tasks to finish and joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts `task` on an idle thread, on a new one while fewer than `threads` exist, or queues it while
  // fewer than `queue` wait; never waits itself. Error (the task dropped, never run): the queue is full
  // ("请求队列已满: …"), or no thread could be started for it and none is idle. A task that throws is
  // caught and logged. Thread-safe.
  base::Status Run(std::function<void()> task);
  // Threads alive now (running or idle).
  size_t Threads() const;

 private:
  void work(uint64_t id);
  void reap(std::unique_lock<std::mutex>& lock);

  const HandlerLimits limits_;
  const Spawn spawn_;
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
