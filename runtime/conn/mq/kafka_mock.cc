/*
 * Runs a one-broker mock cluster inside a librdkafka producer handle and reads topics back through
 * a separate, short-lived consumer. The constructor's handle gives every other method its cluster,
 * and the bootstrap address taken from it is what a consumer connects to. Read and ReadAll differ
 * only in the stop condition they pass to Consume. Failures are reported as gtest failures, so a
 * test can carry on after one.
 */
#include "runtime/conn/mq/kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace mq::testing {

MockKafka::MockKafka() {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // One broker, numbered 1: the id that Hang, Down and Up address, and the reason CreateTopic asks
  // for a replication factor of 1.
  rd_kafka_conf_set(conf, "test.mock.num.brokers", "1", err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
  handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (handle_ == nullptr) {
    ADD_FAILURE() << "mock cluster: " << err;
    return;
  }
  bootstraps_ = rd_kafka_mock_cluster_bootstraps(rd_kafka_handle_mock_cluster(handle_));
}

MockKafka::~MockKafka() {
  if (handle_ != nullptr) rd_kafka_destroy(handle_);
}

void MockKafka::CreateTopic(const std::string& topic, int partitions) {
  rd_kafka_resp_err_t rc =
      rd_kafka_mock_topic_create(rd_kafka_handle_mock_cluster(handle_), topic.c_str(), partitions, 1);
  ASSERT_EQ(rc, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(rc);
}

void MockKafka::Hang() {
  // The round-trip time is in milliseconds. Up() does not reset it, so the delay stays on the
  // broker.
  rd_kafka_resp_err_t rc = rd_kafka_mock_broker_set_rtt(rd_kafka_handle_mock_cluster(handle_), 1, 60000);
  ASSERT_EQ(rc, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(rc);
}

void MockKafka::Down() {
  rd_kafka_resp_err_t rc = rd_kafka_mock_broker_set_down(rd_kafka_handle_mock_cluster(handle_), 1);
  ASSERT_EQ(rc, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(rc);
}

void MockKafka::Up() {
  rd_kafka_resp_err_t rc = rd_kafka_mock_broker_set_up(rd_kafka_handle_mock_cluster(handle_), 1);
  ASSERT_EQ(rc, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(rc);
}

std::vector<KafkaRecord> MockKafka::Read(const std::string& topic, int partitions, size_t count,
                                         std::chrono::milliseconds timeout) {
  return Consume(topic, partitions, count, false, timeout);
}

std::vector<KafkaRecord> MockKafka::ReadAll(const std::string& topic, int partitions,
                                            std::chrono::milliseconds timeout) {
  // SIZE_MAX takes the record count out of play: only the partition ends or the timeout stop the
  // read.
  return Consume(topic, partitions, SIZE_MAX, true, timeout);
}

std::vector<KafkaRecord> MockKafka::Consume(const std::string& topic, int partitions, size_t count, bool toEnd,
                                            std::chrono::milliseconds timeout) {
  std::vector<KafkaRecord> out;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof err);
  // Without this the consumer reports no partition ends, and a toEnd read would last until its
  // timeout.
  if (toEnd) rd_kafka_conf_set(conf, "enable.partition.eof", "true", err, sizeof err);
  rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (consumer == nullptr) {
    ADD_FAILURE() << "consumer: " << err;
    return out;
  }
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(consumer, topic.c_str(), nullptr);
  rd_kafka_queue_t* queue = rd_kafka_queue_new(consumer);
  // One queue merges the partitions, so order holds only within a partition. Each call starts
  // again from the oldest record.
  for (int p = 0; p < partitions; ++p) rd_kafka_consume_start_queue(rkt, p, RD_KAFKA_OFFSET_BEGINNING, queue);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<bool> atEnd(static_cast<size_t>(partitions), false);
  // With 2 partitions, an end reported for partition 1 gives {false, true} and reading goes on;
  // the end of partition 0 then stops it.
  auto allAtEnd = [&] { return toEnd && std::find(atEnd.begin(), atEnd.end(), false) == atEnd.end(); };
  while (out.size() < count && !allAtEnd() && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms at a time, so the deadline is checked again even when nothing arrives.
    rd_kafka_message_t* m = rd_kafka_consume_queue(queue, 100);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF && m->partition >= 0 && m->partition < partitions) {
      atEnd[static_cast<size_t>(m->partition)] = true;
    } else if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      KafkaRecord r;
      r.topic = rd_kafka_topic_name(m->rkt);
      r.partition = m->partition;
      // Copied by length, which keeps zero bytes; a null key reads as an empty string.
      if (m->key != nullptr) r.key.assign(static_cast<const char*>(m->key), m->key_len);
      if (m->payload != nullptr) r.value.assign(static_cast<const char*>(m->payload), m->len);
      out.push_back(std::move(r));
    }
    // Frees the key and payload, hence the copies above.
    rd_kafka_message_destroy(m);
  }
  // Consumption stops before the queue and topic go; the consumer they belong to is destroyed
  // last.
  for (int p = 0; p < partitions; ++p) rd_kafka_consume_stop(rkt, p);
  rd_kafka_queue_destroy(queue);
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(consumer);
  return out;
}

}  // namespace mq::testing
