// How each transport turns a list of topic parts into its own destination.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace mq {

// The parts joined by `separator`; empty parts are kept (a, "", b -> "a//b" for "/").
std::string JoinParts(std::span<const std::string> parts, std::string_view separator);

// MQTT topic: all parts joined by "/".
inline std::string MQTTTopic(std::span<const std::string> parts) { return JoinParts(parts, "/"); }

// AMQP routing key: all parts joined by ".".
inline std::string AMQPRoutingKey(std::span<const std::string> parts) { return JoinParts(parts, "."); }

struct KafkaDestination {
  std::string Topic;
  std::string Key;
};

// Kafka: topic = the first part; key = the remaining parts joined by "/", or the first part itself when
// it is the only one. Error "topic为空" for no parts.
base::Result<KafkaDestination> KafkaAddress(std::span<const std::string> parts);

}  // namespace mq
