/*
 * Joins topic parts into one string, and builds a Kafka topic and key from them with that same
 * join.
 */
#include "runtime/conn/mq/topic.h"

namespace mq {

std::string JoinParts(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

base::Result<KafkaDestination> KafkaAddress(std::span<const std::string> parts) {
  if (parts.empty()) return base::Errorf("topic为空");
  KafkaDestination d;
  d.Topic = parts.front();
  // Without the one-part case, joining an empty remainder would leave the key empty.
  d.Key = parts.size() == 1 ? parts.front() : JoinParts(parts.subspan(1), "/");
  return d;
}

}  // namespace mq
