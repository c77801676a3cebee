// pipeline-publish: the bare publisher of the pipeline benchmark, the broker's end-to-end ceiling. Sends
// COUNT messages of PAYLOAD bytes to TOPIC_PREFIX01 .. TOPIC_PREFIXnn in turn, as fast as the client takes
// them. At QoS 0 (the driver at most once) it waits once per WINDOW publishes (default 100; the client
// queues without limit, and a long queue costs the client more than the broker). At QoS 1 (the driver at
// least once) it keeps WINDOW publishes unacknowledged: before each new one beyond that it waits for the
// oldest one's PUBACK. Prints "sent=<n> elapsed_ms=<ms>".
// Usage: pipeline-publish COUNT PAYLOAD TOPIC_PREFIX TOPICS [WINDOW [QOS]]; broker from the environment
// (broker.h).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "bench/pipeline/broker.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pipeline-publish COUNT PAYLOAD TOPIC_PREFIX TOPICS [WINDOW]\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const std::string payload(static_cast<size_t>(std::atol(argv[2])), 'x');
  std::vector<std::string> topics;
  for (int i = 1; i <= std::max(1, std::atoi(argv[4])); ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02d", i);
    topics.push_back(argv[3] + std::string(suffix));
  }
  const long window = argc > 5 ? std::max(1L, std::atol(argv[5])) : 100;
  const int qos = argc > 6 ? std::atoi(argv[6]) : 0;
  try {
    auto client = pipelinebench::ConnectFromEnv();
    const auto start = std::chrono::steady_clock::now();
    std::deque<mqtt::delivery_token_ptr> unacked;  // QoS 1: oldest first
    mqtt::delivery_token_ptr last;
    for (long i = 0; i < count; ++i) {
      if (qos == 1 && static_cast<long>(unacked.size()) >= window) {
        unacked.front()->wait();
        unacked.pop_front();
      }
      last = client->publish(topics[static_cast<size_t>(i) % topics.size()], payload.data(), payload.size(), qos, false);
      if (qos == 1) {
        unacked.push_back(last);
      } else if ((i + 1) % window == 0) {
        last->wait();
      }
    }
    for (auto& t : unacked) t->wait();
    if (last) last->wait();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    client->disconnect()->wait();
    std::printf("sent=%ld elapsed_ms=%.1f\n", count, ms);
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "pipeline-publish: %s\n", e.what());
    return 1;
  }
  return 0;
}
