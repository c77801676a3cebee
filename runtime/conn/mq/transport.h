// MQ: the one interface through which point values, warnings and log lines leave for the message broker.
// NewMQ picks the transport named by the settings (MQTT, AMQP 0-9-1 or Kafka); every third-party client
// stays inside its transport's source file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The context value marking a publish as urgent (a fire alarm's point): a transport that queues publishes
// sends it ahead of the routine ones queued, and takes the messages queued before it for the same
// destination along ahead of it, so one destination's messages never change order. None is dropped.
inline const base::ContextKey<bool> kUrgentKey{"urgent"};

// `ctx` with publishes made with it marked urgent.
inline base::Context WithUrgent(const base::Context& ctx) { return ctx.WithValue(kUrgentKey, true); }

// True when publishes made with `ctx` are urgent.
inline bool Urgent(const base::Context& ctx) {
  const bool* urgent = ctx.Value(kUrgentKey);
  return urgent != nullptr && *urgent;
}

// How a publish ended. `status` is ok when the broker took the message (at-least-once: acknowledged it;
// at-most-once: it was handed to the connection), or when the transport only kept it in its offline buffer
// to send once connected, which `buffered` tells apart: such a message is not yet published, and whether
// it ever is shows in the transport's counts (BufferCounts), never in this result.
struct PublishResult {
  base::Status status;
  bool buffered = false;
};

// Receives the outcome of asynchronous publishes. Done is called exactly once for every publish the
// completion was given to, from any thread (mostly the transport's own, sometimes the caller's, before
// PublishAsync returns); it must not block and must not publish on the same transport from inside. One
// completion may be given to many publishes (a frame's points) and counts them itself.
class Completion {
 public:
  virtual void Done(PublishResult result) noexcept = 0;

 protected:
  ~Completion() = default;
};

// A completion that runs `fn` once and deletes itself: for callers that publish one message at a time.
Completion* CallOnce(std::function<void(PublishResult)> fn);

// What each delivery mode (Delivery, settings.h) asks of the broker. At most once: QoS 0, transient messages, a publish is done
// once it is on its way. At least once: QoS 1 with PUBACK, persistent messages with publisher confirms
// (an unroutable message fails), Kafka acks=all with idempotence; a publish is done once the broker has
// acknowledged it.
// The offline buffer's counts since the transport was made: messages kept while the connection was down,
// sent from the buffer once it was back, and dropped (buffer full, failed for good, or closed unsent).
// Transports without an offline buffer report zeros.
struct BufferCounts {
  uint64_t buffered = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
};

class MQ {
 public:
  virtual ~MQ() = default;

  // Starts sending `payload` unchanged to the destination named by `parts` (each transport maps the parts
  // onto its own addressing) and returns at once; `done` is told the outcome exactly once, within the
  // transport's publish timeout (mq.timeout) whatever the broker does. Every failure is reported, nothing
  // is retried. `parts` and `payload` are copied or encoded before this returns. `ctx` may mark the publish
  // urgent (WithUrgent) and, for the AMQP transport, name its exchange (WithExchange). Safe to call from
  // any number of threads at once.
  virtual void PublishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                            Completion* done) = 0;

  // PublishAsync, waiting for its outcome: for callers that publish rarely and may wait. A message only
  // buffered counts as sent here.
  base::Status Publish(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload);

  virtual BufferCounts Buffer() const { return {}; }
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
