// An in-process Kafka cluster for tests (librdkafka's mock brokers) and a reader that fetches back what
// was produced to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct rd_kafka_s;

namespace mq::testing {

struct KafkaRecord {
  std::string topic;
  int32_t partition = -1;
  std::string key;
  std::string value;
};

class MockKafka {
 public:
  MockKafka();
  ~MockKafka();
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  std::string bootstraps() const { return bootstraps_; }
  void CreateTopic(const std::string& topic, int partitions);
  // The broker keeps its connections but answers nothing for a minute: a broker that hangs.
  void Hang();
  // The broker closes its connections and refuses new ones until Up(): a broker that went down.
  void Down();
  void Up();
  // Reads `topic` (all `partitions`) from the beginning until `count` records arrived or `timeout`
  // passed; returns what arrived, in arrival order.
  std::vector<KafkaRecord> Read(const std::string& topic, int partitions, size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything `topic` (all `partitions`) holds, read from the beginning to the end of each partition;
  // what arrived by `timeout` when the reader does not get that far.
  std::vector<KafkaRecord> ReadAll(const std::string& topic, int partitions,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  // Reads until `count` records arrived, or (toEnd) every partition's end was reached, or `timeout` passed.
  std::vector<KafkaRecord> Consume(const std::string& topic, int partitions, size_t count, bool toEnd,
                                   std::chrono::milliseconds timeout);

  rd_kafka_s* handle_ = nullptr;  // owns the mock cluster
  std::string bootstraps_;
};

}  // namespace mq::testing
