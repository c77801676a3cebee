// pipeline-publish: the bare publisher of the pipeline benchmark, the broker's end-to-end ceiling. Sends
// COUNT messages of PAYLOAD bytes at QoS 0 (as the driver publishes) to TOPIC_PREFIX01 .. TOPIC_PREFIXnn in
// turn, as fast as the client takes them: it waits once per WINDOW publishes (default 100; the client
// queues without limit, and a long queue costs the client more than the broker). Prints
// "sent=<n> elapsed_ms=<ms>".
// Usage: pipeline-publish COUNT PAYLOAD TOPIC_PREFIX TOPICS [WINDOW]; broker from the environment (broker.h).
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  try {
    auto client = pipelinebench::ConnectFromEnv();
    const auto start = std::chrono::steady_clock::now();
    mqtt::delivery_token_ptr last;
    for (long i = 0; i < count; ++i) {
      last = client->publish(topics[static_cast<size_t>(i) % topics.size()], payload.data(), payload.size(), 0, false);
      if ((i + 1) % window == 0) last->wait();
    }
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
