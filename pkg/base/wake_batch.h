// Wake-ups of other threads asked for while this thread works through a run of jobs, given once when the
// run ends instead of once per job.
//
// A thread that hands work to another thread's queue usually wakes it, and on a virtual machine a wake-up
// costs far more than queuing the work. A worker that runs many jobs in a row (each publishing a message,
// say) opens a `WakeBatch`: a `Waker` asked for during it (`WakeSoon`) is woken once, at the batch's
// `Flush` or end, however many times it was asked. Without a batch open on the thread `WakeSoon` wakes at
// once. The owner of the batch bounds how long a wake-up may be held (a flush before it sleeps, and after a
// few jobs).
#pragma once

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace base {

// What wakes one thread. Held by shared_ptr, so a wake-up held in a batch stays safe to give after its
// owner has gone (a wake-up nobody waits for is harmless).
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() noexcept = 0;
};

class WakeBatch {
 public:
  // Opens a batch on this thread; a batch opened while one is open adds nothing (the outer one flushes).
  WakeBatch() : outer_(current_ == nullptr) {
    if (outer_) current_ = this;
  }
  ~WakeBatch() {
    if (!outer_) return;
    Flush();
    current_ = nullptr;
  }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Gives the wake-ups held so far, each once.
  void Flush() {
    std::vector<std::shared_ptr<Waker>> held;
    held.swap(held_);
    for (const auto& w : held) w->Wake();
    held.clear();
    if (held_.empty()) held_.swap(held);  // keeps the room for the next run of jobs
  }
  bool holding() const { return !held_.empty(); }

  // Gives the wake-ups held by the batch open on this thread, if any. For a thread about to wait for work
  // it handed over: the thread it would wake may be the one that must do that work.
  static void FlushCurrent() {
    if (current_ != nullptr) current_->Flush();
  }

  // Wakes `w` at once, or, while a batch is open on this thread, once when it flushes.
  static void WakeSoon(const std::shared_ptr<Waker>& w) {
    WakeBatch* b = current_;
    if (b == nullptr) {
      w->Wake();
      return;
    }
    if (std::find(b->held_.begin(), b->held_.end(), w) == b->held_.end()) b->held_.push_back(w);
  }

 private:
  static inline thread_local WakeBatch* current_ = nullptr;
  const bool outer_;
  std::vector<std::shared_ptr<Waker>> held_;
};

}  // namespace base
