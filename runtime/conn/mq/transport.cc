#include "runtime/conn/mq/transport.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pkg/base/wake_batch.h"

namespace mq {

namespace {

class OnceCompletion final : public Completion {
 public:
  explicit OnceCompletion(std::function<void(PublishResult)> fn) : fn_(std::move(fn)) {}
  void Done(PublishResult result) noexcept override {
    auto fn = std::move(fn_);
    delete this;
    if (fn) fn(std::move(result));
  }

 private:
  std::function<void(PublishResult)> fn_;
};

// The outcome a waiting Publish shares with its completion, which may come after the waiter gave up (it
// never does within the transport's promise, but the waiter does not rely on it to free memory).
struct Waiting {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Status status;
};

}  // namespace

Completion* CallOnce(std::function<void(PublishResult)> fn) { return new OnceCompletion(std::move(fn)); }

base::Status MQ::Publish(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload) {
  auto w = std::make_shared<Waiting>();
  PublishAsync(ctx, parts, payload, CallOnce([w](PublishResult r) {
                 std::lock_guard lk(w->mu);
                 w->status = std::move(r.status);
                 w->done = true;
                 w->cv.notify_all();
               }));
  base::WakeBatch::FlushCurrent();  // the transport's thread, if this thread holds its wake-up
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  return w->status;
}

}  // namespace mq
