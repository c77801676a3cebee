// MQ: the one interface through which point values, warnings and log lines leave for the message broker.
// NewMQ picks the transport named by the settings (MQTT, AMQP 0-9-1 or Kafka); every third-party client
// stays inside its transport's source file.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/status.h"
#include "runtime/conn/mq/settings.h"
#include "runtime/logger/level.h"

namespace mq {

// Receives the transports' log lines (connection notices, buffer overflow, clean-up failures) instead of
// the default logger. Called from the clients' own threads; must not block. Never given a password.
using LogSink = std::function<void(logger::Severity severity, std::string_view message)>;

// The context value naming the AMQP exchange of a publish.
inline const base::ContextKey<std::string> kExchangeKey{"exchange"};

// `ctx` with the AMQP exchange for publishes made with it.
inline base::Context WithExchange(const base::Context& ctx, std::string exchange) {
  return ctx.WithValue(kExchangeKey, std::move(exchange));
}

class MQ {
 public:
  virtual ~MQ() = default;

  // Sends `payload` unchanged to the destination named by `parts` (each transport maps the parts onto its
  // own addressing) and returns once the client has handled it, or fails, within the transport's publish
  // timeout (mq.timeout) whatever the broker does; every failure is returned, nothing is retried. Only
  // the AMQP transport reads `ctx` (for the exchange, see WithExchange). Safe to call from any number of
  // threads at once.
  virtual base::Status Publish(const base::Context& ctx, std::span<const std::string> parts,
                               std::string_view payload) = 0;
};

// A connected transport and the action that releases it at shutdown. The clean-up action runs once;
// publishes after it fail. The transport object stays valid as long as someone holds it.
struct Transport {
  std::shared_ptr<MQ> mq;
  std::function<void()> cleanup;
};

// Creates the transport chosen by `settings.Type` ("mqtt", "rabbit" or "kafka", any letter case) and
// connects it. Errors: "未知mq类型" for any other type; the transport's own creation errors otherwise.
base::Result<Transport> NewMQ(const Settings& settings, LogSink log = {});

}  // namespace mq
