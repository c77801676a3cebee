// Constructors of the individual transports, used by NewMQ (and by tests and benchmarks that want one
// transport without going through the type switch). Each connects before returning. Every publish of the
// transport finishes or fails within `timeout` (the runtime's mq.timeout); a failure is the publish's
// error.
#pragma once

#include <chrono>

#include "runtime/conn/mq/settings.h"
#include "runtime/conn/mq/transport.h"

namespace mq {

// MQTT 3.1.1 over "tcp://host:port"; the client's error when the first connection fails.
base::Result<Transport> NewMQTT(const MQTTConfig& config, std::chrono::milliseconds timeout, LogSink log,
                                Delivery delivery = Delivery::kAtMostOnce);
// AMQP 0-9-1, heartbeat 10 s; "创建AMQP客户端错误: %+v" around the client's error (never showing the
// password). Publishes go to the exchange named by the context (kExchangeKey), else to the configured
// exchange, else fail with "context exchange not found"; a publish the broker refuses (an exchange that
// does not exist) returns the broker's reason.
base::Result<Transport> NewRabbit(const RabbitMQConfig& config, std::chrono::milliseconds timeout, LogSink log,
                                  Delivery delivery = Delivery::kAtMostOnce);
// Kafka; "kafka地址为空", "解析kafka的version错误:%w" or "创建kafka客户端错误:%w".
base::Result<Transport> NewKafka(const KafkaConfig& config, std::chrono::milliseconds timeout, LogSink log,
                                 Delivery delivery = Delivery::kAtMostOnce);

}  // namespace mq
