// A fixed set of threads running queued jobs, with a bounded queue that pushes back on producers
// instead of growing or dropping work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace service {

class WorkerPool {
 public:
  using Job = std::function<void()>;
  // Runs a function soon on another thread's loop (after the work that thread has already queued).
  using Defer = std::function<void(Job)>;

  // `threads` workers (at least 1) and room for `capacity` queued jobs (at least 1). Without `defer`
  // each post wakes a sleeping worker at once. With it, the wake is handed to `defer`, once for all the
  // jobs posted before it runs: a burst of posts from one turn of an event loop costs one wake-up.
  WorkerPool(size_t threads, size_t capacity, Defer defer = {});
  // Runs every job already queued, then joins the workers. Ready callbacks still waiting are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes `job` (moving from it) and returns true, unless the queue is full: then `job` is left as it
  // was, false is returned and `ready` is called once, on a worker thread, after a job has left the
  // queue (the caller then tries again; another producer may have taken the slot first). Thread-safe.
  bool TryPost(Job&& job, Job ready);

  size_t capacity() const { return capacity_; }

 private:
  void Run();
  // Wakes as many sleeping workers as there are queued jobs.
  void Wake();

  const size_t capacity_;
  const Defer defer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<Job> waiting_;  // ready callbacks of producers that found the queue full
  size_t sleeping_ = 0;      // workers waiting for a job
  bool wakeDeferred_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace service
