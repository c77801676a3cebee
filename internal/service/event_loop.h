// The threads of the device link: one I/O event loop that every connection's reads and writes run on,
// and a bounded worker pool for the mapping and publishing of decoded entries, so that a slow broker
// never stalls device I/O.
#pragma once

#include <atomic>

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

// Mapping threads at least, by default: enough publishes in flight to keep a broker busy.
inline constexpr size_t kMinMappingWorkers = 32;

struct EventLoopOptions {
  size_t ioThreads = 0;       // threads running the I/O loop; 0 = the number of cores
  size_t workerThreads = 0;   // mapping threads; 0 = kMinMappingWorkers or twice the cores, whichever is more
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
  std::vector<std::thread> threads_;
};

// The loop of the process, started on first use with the default options; lives until the process ends.
EventLoop& DefaultEventLoop();

}  // namespace service
