// A fixed set of threads running queued jobs, with a bounded queue that pushes back on producers
// instead of growing or dropping work.
//
// Two lanes: urgent jobs (a device's fire alarm) run before every routine job queued, and have room of
// their own, so a queue full of routine work never keeps them out. Jobs may name an owner (a device
// connection): the jobs of one owner run one at a time and in the order posted, and an urgent job takes
// its owner's routine jobs queued before it along into the urgent lane, ahead of itself, so it never
// overtakes them.
//
// A worker gives the wake-ups its jobs ask for (base::WakeBatch: the transport, for their publishes) once
// for a run of jobs: before it sleeps, after 16 jobs in a row, and before a routine job that follows jobs
// of the urgent lane (so the urgent ones taken together are published together, ahead of routine work).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace service {

class WorkerPool {
 public:
  using Job = std::function<void()>;
  // Runs a function soon on another thread's loop (after the work that thread has already queued).
  using Defer = std::function<void(Job)>;

  // Where a job goes: `owner` (null: none) keeps the jobs of one producer in order and one at a time;
  // `urgent` puts it in the urgent lane.
  struct Lane {
    const void* owner = nullptr;
    bool urgent = false;
  };

  // `threads` workers (at least 1) and room for `capacity` queued routine jobs (at least 1); an urgent
  // job takes free room among those, or else room of its own for an eighth of that (at least 1). Without `defer` each post wakes a sleeping
  // worker at once. With it, the wake is handed to `defer`, once for all the jobs posted before it runs: a
  // burst of posts from one turn of an event loop costs one wake-up.
  WorkerPool(size_t threads, size_t capacity, Defer defer = {});
  // Runs every job already queued, then joins the workers. Ready callbacks still waiting are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes `job` (moving from it) and returns true, unless its lane is full: then `job` is left as it
  // was, false is returned and `ready` is called once, on a worker thread, after a job has left the
  // queue (the caller then tries again; another producer may have taken the slot first). Thread-safe.
  bool TryPost(Job&& job, Job ready, Lane lane);
  bool TryPost(Job&& job, Job ready) { return TryPost(std::move(job), std::move(ready), Lane{}); }

  size_t capacity() const { return capacity_; }
  size_t urgentCapacity() const { return urgentCapacity_; }

 private:
  // A queued job; its lane says whether it is urgent.
  struct Entry {
    Job job;
    const void* owner = nullptr;
  };

  void Run();
  // Wakes as many sleeping workers as there are queued jobs that could run now.
  void Wake();
  // How many queued jobs could run now, one per owner (an owner's jobs run one at a time), counting up to
  // `limit` (at most 16). Under mu_.
  size_t RunnableLocked(size_t limit) const;
  // Moves the first runnable job (urgent lane first; its owner has no job running) to `out` and marks its
  // owner running. Under mu_.
  bool TakeLocked(Entry& out, bool& fromUrgent);
  // Moves the routine jobs of `owner` to the back of the urgent lane, keeping their order. Under mu_.
  void PromoteLocked(const void* owner);
  bool RunningLocked(const void* owner) const;

  const size_t capacity_;
  const size_t urgentCapacity_;
  const Defer defer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> urgent_;
  std::deque<Entry> routine_;
  std::vector<const void*> running_;  // owners with a job running, at most one entry per worker
  std::deque<Job> waiting_;           // ready callbacks of producers that found their lane full
  size_t sleeping_ = 0;               // workers waiting for a job
  bool wakeDeferred_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace service
