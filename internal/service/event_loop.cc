#include "internal/service/event_loop.h"

#include <algorithm>
#include <utility>  // before Asio under C++20

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "pkg/base/cores.h"
#include "pkg/base/thread_name.h"

namespace service {

namespace {
size_t OrCores(size_t n) { return n > 0 ? n : base::UsableCores(); }
size_t OrHalfCores(size_t n) { return n > 0 ? n : std::max<size_t>(1, base::UsableCores() / 2); }
}  // namespace

struct EventLoop::Guard {
  explicit Guard(boost::asio::io_context& io) : work(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

EventLoop::EventLoop(EventLoopOptions options)
    : connectionShare_(std::max<size_t>(1, options.connectionShare)),
      outbox_(options.outbox),
      frameRate_(options.frameRate),
      frameBurst_(std::max<uint32_t>(1, options.frameBurst)) {
  size_t ioThreads = OrCores(options.ioThreads);
  io_ = std::make_unique<boost::asio::io_context>(static_cast<int>(ioThreads));
  guard_ = std::make_unique<Guard>(*io_);
  // Mapping jobs are posted by the I/O threads: the workers are woken once per turn of the loop, not
  // once per frame.
  workers_ = std::make_unique<WorkerPool>(OrHalfCores(options.workerThreads), options.queueCapacity,
                                          [io = io_.get()](WorkerPool::Job wake) { boost::asio::post(*io, std::move(wake)); });
  threads_.reserve(ioThreads);
  for (size_t i = 0; i < ioThreads; ++i) threads_.emplace_back([this] {
    base::NameThisThread("gbt-io");
    io_->run();
  });
}

EventLoop::~EventLoop() {
  guard_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  workers_.reset();  // mapping jobs may still hold connections: run them before the loop goes
  io_.reset();
}

uint64_t EventLoop::drain(std::chrono::steady_clock::time_point deadline) const {
  // Polled: the stop waits once, and a wake-up per finished frame would cost every frame before it.
  constexpr auto kLook = std::chrono::milliseconds(5);
  for (;;) {
    const int64_t left = frames_.load(std::memory_order_acquire);
    if (left <= 0) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<uint64_t>(left);
    std::this_thread::sleep_for(kLook);
  }
}

driver::Metrics& EventLoop::NullMetrics() {
  // Counts nothing: for loops whose program has no metrics (tests, tools).
  static driver::NoMetrics null;
  return null;
}

EventLoop& DefaultEventLoop() {
  // Never destroyed: connections and mapping jobs may run until the process exits.
  static EventLoop* loop = new EventLoop();
  return *loop;
}

}  // namespace service
