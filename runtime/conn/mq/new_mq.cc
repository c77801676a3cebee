/*
 * Builds the transport the settings ask for, or returns an error when the type is none of the
 * three known names.
 */
#include <algorithm>
#include <chrono>

#include "pkg/base/ascii.h"
#include "runtime/conn/mq/transport.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

base::Result<Transport> NewMQ(const Settings& settings, LogSink log) {
  const std::string type = base::ToUpperASCII(settings.Type);
  // Truncated to whole milliseconds and then raised to at least 1, so 500 µs becomes 0 and then 1
  // ms.
  const auto timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(settings.Timeout),
                                std::chrono::milliseconds(1));
  if (type == "MQTT") return NewMQTT(settings.MQTT, timeout, std::move(log), settings.Delivery);
  if (type == "RABBIT") return NewRabbit(settings.Rabbit, timeout, std::move(log), settings.Delivery);
  if (type == "KAFKA") return NewKafka(settings.Kafka, timeout, std::move(log), settings.Delivery);
  return base::Errorf("未知mq类型");
}

}  // namespace mq
