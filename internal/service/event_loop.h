// The threads of the device link: one I/O event loop that every connection's reads and writes run on,
// and a bounded worker pool for the mapping of decoded entries and the start of their publishes, so that
// mapping never stalls device I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "internal/service/outbox.h"
#include "internal/service/worker_pool.h"
#include "runtime/driver/metrics.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace service {

struct EventLoopOptions {
  size_t ioThreads = 0;  // threads running the I/O loop; 0 = the cores it may run on (base::UsableCores)
  // Mapping threads; 0 = half the cores, at least 1. A mapping job never waits for the broker or the
  // manager (its writes complete asynchronously), and the I/O threads and the transport's own thread are
  // busy beside it: a thread per core here left more runnable threads than cores, taking turns, with more
  // of the hand-offs from the I/O threads waking a sleeping worker. (The I/O threads stay one per core: with
  // fewer, a fire alarm from a device among a thousand flooding ones waited up to seconds to be read.)
  size_t workerThreads = 0;
  // Mapping jobs queued at most (a bound on memory, sized for bursts of many devices at once).
  size_t queueCapacity = 16384;
  // Mapping jobs one connection may have queued or running at once, its fair share of the queue: a
  // connection that floods pauses itself while the others keep being answered.
  size_t connectionShare = 32;
  // Each connection's bound on the frames waiting to be written to its device.
  OutboxLimits outbox;
  // Frames one connection may have handled: frameRate a second (0 = unlimited), in bursts of up to
  // frameBurst. Far above what a transmission device sends, even in an alarm storm; a connection that sends
  // faster pauses its reads until it is back under the rate.
  uint32_t frameRate = 4000;
  uint32_t frameBurst = 512;
};

class EventLoop {
 public:
  explicit EventLoop(EventLoopOptions options = {});
  // Stops the I/O loop and joins its threads, then runs the queued mapping jobs and joins the workers;
  // connections still open are closed as their pending operations are destroyed. Must not be called from
  // one of the loop's own threads.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io() { return *io_; }
  WorkerPool& workers() { return *workers_; }
  size_t connectionShare() const { return connectionShare_; }
  // Where the connections of servers started afterwards report what they do (accepts, frames, answers,
  // bytes, mapping jobs). Set once at start-up; until then the counts go nowhere.
  void setMetrics(driver::Metrics* metrics) { metrics_.store(metrics ? metrics : &NullMetrics()); }
  driver::Metrics& metrics() const { return *metrics_.load(); }
  static driver::Metrics& NullMetrics();
  const OutboxLimits& outboxLimits() const { return outbox_; }
  uint32_t frameRate() const { return frameRate_; }
  uint32_t frameBurst() const { return frameBurst_; }

  // The process's stop. After stopReading no connection cuts another frame from what it receives, so no
  // frame is confirmed that was not accepted before (their answers still go out); drain then waits until
  // every accepted frame is done (mapped, and its writes completed) or `deadline` passes, and returns how
  // many were not. Any thread; drain never on one of the loop's own threads.
  void stopReading() { reading_.store(false, std::memory_order_release); }
  bool reading() const { return reading_.load(std::memory_order_acquire); }
  uint64_t drain(std::chrono::steady_clock::time_point deadline) const;
  // A connection's frame was accepted (its mapping job queued) / is done.
  void frameAccepted() { frames_.fetch_add(1, std::memory_order_relaxed); }
  void frameDone() { frames_.fetch_sub(1, std::memory_order_release); }

 private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::unique_ptr<WorkerPool> workers_;
  size_t connectionShare_ = 1;
  std::atomic<driver::Metrics*> metrics_{&NullMetrics()};
  OutboxLimits outbox_;
  uint32_t frameRate_ = 0;
  uint32_t frameBurst_ = 1;
  std::atomic<bool> reading_{true};
  std::atomic<int64_t> frames_{0};  // frames accepted and not yet done
  std::vector<std::thread> threads_;
};

// The loop of the process, started on first use with the default options; lives until the process ends.
EventLoop& DefaultEventLoop();

}  // namespace service
