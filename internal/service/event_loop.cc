#include "internal/service/event_loop.h"

#include <algorithm>
#include <utility>  // before Asio under C++20

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace service {

namespace {
size_t Cores() {
  size_t cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}
size_t OrCores(size_t n) { return n > 0 ? n : Cores(); }
// A mapping worker spends most of its time waiting for the broker to take a publish, so the pool is sized
// for publishes in flight rather than for cores: with one worker per core the transport's own sending
// thread sleeps between publishes and each point pays for waking it.
size_t OrMappingDefault(size_t n) { return n > 0 ? n : std::max<size_t>(kMinMappingWorkers, 2 * Cores()); }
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
  workers_ = std::make_unique<WorkerPool>(OrMappingDefault(options.workerThreads), options.queueCapacity,
                                          [io = io_.get()](WorkerPool::Job wake) { boost::asio::post(*io, std::move(wake)); });
  threads_.reserve(ioThreads);
  for (size_t i = 0; i < ioThreads; ++i) threads_.emplace_back([this] { io_->run(); });
}

EventLoop::~EventLoop() {
  guard_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  workers_.reset();  // mapping jobs may still hold connections: run them before the loop goes
  io_.reset();
}

driver::Metrics& EventLoop::NullMetrics() {
  // Counts nothing: for loops whose program has no metrics (tests, tools).
  struct Null final : driver::Metrics {
    void ConnectionAccepted() override {}
    void ConnectionClosed() override {}
    void BytesReceived(size_t) override {}
    void FrameReceived(driver::FrameOutcome) override {}
    void AnswerSent(driver::AnswerKind) override {}
    void FrameSent(size_t) override {}
    void MappingQueueChanged(int64_t) override {}
    void PointPublished(bool) override {}
    void EventSent(bool) override {}
    void CommandLogSent(bool) override {}
    void LinkRequest(int) override {}
  };
  static Null null;
  return null;
}

EventLoop& DefaultEventLoop() {
  // Never destroyed: connections and mapping jobs may run until the process exits.
  static EventLoop* loop = new EventLoop();
  return *loop;
}

}  // namespace service
