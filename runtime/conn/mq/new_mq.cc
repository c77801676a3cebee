#include <algorithm>
#include <cctype>

#include "runtime/conn/mq/transport.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

base::Result<Transport> NewMQ(const Settings& settings, LogSink log) {
  std::string type = settings.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type == "MQTT") return NewMQTT(settings.MQTT, std::move(log));
  if (type == "RABBIT") return NewRabbit(settings.Rabbit, std::move(log));
  if (type == "KAFKA") return NewKafka(settings.Kafka, std::move(log));
  return base::Errorf("未知mq类型");
}

}  // namespace mq
