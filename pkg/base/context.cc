/*
 * Cancellation travels down a tree of shared states: a parent holds weak links to its children,
 * and cancelling it sets its flag, wakes its waiters and then cancels them. Deadlines live outside
 * that state, in each context, and are compared with the steady clock when a context is queried or
 * waits.
 */
#include "pkg/base/context.h"

namespace base {

void Context::CancelState::Cancel() {
  std::vector<std::weak_ptr<CancelState>> kids;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cancelled) return;
    cancelled = true;
    // The links are moved out under the lock and followed after its release, so a parent's lock is
    // never held while a child's is taken.
    kids.swap(children);
  }
  cv.notify_all();
  for (auto& k : kids) {
    if (auto c = k.lock()) c->Cancel();
  }
}

bool Context::Done() const {
  if (deadline_ && Clock::now() >= *deadline_) return true;
  if (!cancel_) return false;
  std::lock_guard<std::mutex> lock(cancel_->mu);
  return cancel_->cancelled;
}

Status Context::Err() const {
  if (cancel_) {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    // Tested before the deadline, so a context that is both cancelled and expired reports
    // kCanceled.
    if (cancel_->cancelled) return Status(Code::kCanceled, "context canceled");
  }
  if (deadline_ && Clock::now() >= *deadline_) return Status(Code::kDeadlineExceeded, "context deadline exceeded");
  return Status();
}

bool Context::WaitFor(Clock::duration timeout) const {
  Clock::time_point until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  if (cancel_) {
    std::unique_lock<std::mutex> lock(cancel_->mu);
    // The predicate catches a cancellation that came before the wait began, as well as spurious
    // wake-ups.
    cancel_->cv.wait_until(lock, until, [&] { return cancel_->cancelled; });
  } else {
    // Nothing can cancel this context: only its deadline (if any) ends the wait early. Sleep on a
    // private condition that is never signalled.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, until, [] { return false; });
  }
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    // Testing the flag and adding the link under one lock leaves no gap in which a Cancel could
    // miss the new child.
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (cancel_->cancelled) {
      state->cancelled = true;
    } else {
      // Drop links to children that are gone, so long-lived parents do not grow without bound.
      std::erase_if(cancel_->children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
      cancel_->children.push_back(state);
    }
  }
  c.cancel_ = state;
  return {c, [state] { state->Cancel(); }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point deadline) const {
  auto [c, cancel] = WithCancel();
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return {c, cancel};
}

Context Context::WithoutCancel() const {
  Context c;
  c.values_ = values_;
  return c;
}

}  // namespace base
