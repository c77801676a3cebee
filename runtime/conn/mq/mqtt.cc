// NewMQTT: the MQTT 3.1.1 transport (mqtt/client.h), with the connection settings this system always
// uses: clean session, a client identifier chosen by the broker, keep-alive 60 s, connect timeout 20 s,
// no will, messages not retained.
#include <memory>
#include <utility>

#include "runtime/conn/mq/mqtt/client.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

base::Result<Transport> NewMQTT(const MQTTConfig& config, std::chrono::milliseconds timeout, LogSink log,
                                Delivery delivery) {
  mqtt::Options o;
  o.config = config;
  o.timeout = std::max(timeout, std::chrono::milliseconds(1));
  o.log = std::move(log);
  o.delivery = delivery;
  auto c = std::make_shared<mqtt::Client>(std::move(o));
  if (base::Status st = c->Start(); !st.ok()) return st;
  return Transport{c, [c] { c->Close(); }};
}

}  // namespace mq
