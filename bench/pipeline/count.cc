// pipeline-count: the counting subscriber of the pipeline benchmark. Subscribes (QoS 0) to a topic filter,
// prints "ready" once the subscription is in place, then counts messages until it has the expected number
// or none has come for the idle time, and prints one line:
//   received=<n> expected=<n> avg_payload=<bytes> avg_topic=<bytes> first_to_last_ms=<ms> per_second=<n>
// per_second is the messages counted over the time from the first to the last arrival.
// Usage: pipeline-count EXPECTED [TOPIC_FILTER=data/#] [IDLE_MS=3000]; broker from the environment (broker.h).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/pipeline/broker.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  std::atomic<uint64_t> received{0}, payload_bytes{0}, topic_bytes{0};
  std::atomic<int64_t> first_ns{0}, last_ns{0};
};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipeline-count EXPECTED [TOPIC_FILTER=data/#] [IDLE_MS=3000]\n");
    return 2;
  }
  const uint64_t expected = std::strtoull(argv[1], nullptr, 10);
  const std::string filter = argc > 2 ? argv[2] : "data/#";
  const auto idle = std::chrono::milliseconds(argc > 3 ? std::atoll(argv[3]) : 3000);
  Tally t;
  try {
    auto client = pipelinebench::ConnectFromEnv();
    // Runs on the client's one receiving thread: only this callback writes the tally.
    client->set_message_callback([&t](mqtt::const_message_ptr m) {
      const int64_t now = NowNs();
      if (t.received.load(std::memory_order_relaxed) == 0) t.first_ns.store(now, std::memory_order_relaxed);
      t.last_ns.store(now, std::memory_order_relaxed);
      t.payload_bytes.fetch_add(m->get_payload_ref().size(), std::memory_order_relaxed);
      t.topic_bytes.fetch_add(m->get_topic_ref().size(), std::memory_order_relaxed);
      t.received.fetch_add(1, std::memory_order_release);
    });
    client->subscribe(filter, 0)->wait();
    std::printf("ready\n");
    std::fflush(stdout);
    uint64_t seen = 0;
    auto last_change = Clock::now();
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const uint64_t n = t.received.load(std::memory_order_acquire);
      if (n >= expected) break;
      if (n != seen) {
        seen = n;
        last_change = Clock::now();
      } else if (Clock::now() - last_change > idle) {
        break;
      }
    }
    client->disconnect()->wait();
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "pipeline-count: %s\n", e.what());
    return 1;
  }
  const uint64_t n = t.received.load();
  const double span_ms = static_cast<double>(t.last_ns.load() - t.first_ns.load()) / 1e6;
  std::printf("received=%llu expected=%llu avg_payload=%.0f avg_topic=%.0f first_to_last_ms=%.1f per_second=%.0f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(expected),
              n ? static_cast<double>(t.payload_bytes.load()) / static_cast<double>(n) : 0.0,
              n ? static_cast<double>(t.topic_bytes.load()) / static_cast<double>(n) : 0.0, span_ms,
              span_ms > 0 ? static_cast<double>(n - 1) * 1000.0 / span_ms : 0.0);
  return 0;
}
