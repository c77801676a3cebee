// Context: a small immutable value that every operation receives by value. It carries keyed values
// (the log fields of the operation), a cancellation signal shared with the contexts derived from it,
// and an optional deadline. Deriving never changes the context it starts from.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/status.h"

namespace base {

// A key for context values holding a T. Keys compare by identity: define each as a distinct object
// with static storage duration.
template <typename T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no values, never cancelled, no deadline.
  Context() = default;

  // A copy that also carries `value` under `key` (shadowing an earlier value under the same key).
  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const Node>(Node{&key, std::any(std::move(value)), values_});
    return c;
  }
  // The nearest value under `key`, or nullptr when absent or of another type.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    for (const Node* n = values_.get(); n != nullptr; n = n->next.get()) {
      if (n->key == &key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

  // True once cancelled (by its cancel function or an ancestor's) or past its deadline.
  bool Done() const;
  // Ok while not done; else "context canceled" (kCanceled) or "context deadline exceeded" (kDeadlineExceeded).
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Blocks until the context is done or `timeout` has passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done (cancelled or past its deadline). Never returns for a context
  // that can be neither.
  void Wait() const;

  // A child that is cancelled by the returned function (idempotent, thread-safe) or with this context.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child with a deadline (the earlier of `deadline` and this context's) and its cancel function.
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child with a deadline (the earlier of `deadline` and this context's) that shares this context's
  // cancellation instead of having its own: nothing to release, no allocation. For a bounded piece of
  // work nobody needs to cancel by itself, such as one publish.
  Context WithDeadlineOnly(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }
  // The same values without cancellation or deadline (for work that must outlive the caller's).
  Context WithoutCancel() const;

 private:
  struct Node {
    const void* key;
    std::any value;
    std::shared_ptr<const Node> next;
  };
  struct CancelState;

  std::shared_ptr<const Node> values_;
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
};

// Shared by a cancellable context and its descendants: set once, never cleared.
struct Context::CancelState {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelState>> children;
  void Cancel();
};

}  // namespace base
