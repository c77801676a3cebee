// The AMQP 0-9-1 transport, exposed beyond NewMQ so callers can name an exchange per publish.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/conn/mq/settings.h"
#include "runtime/conn/mq/transport.h"

namespace mq {

class AMQPTransport : public MQ {
 public:
  // Connects and logs in (heartbeat 10 s). Error "创建AMQP客户端错误: %+v" around the client's error,
  // which never contains the password.
  static base::Result<std::shared_ptr<AMQPTransport>> Connect(const RabbitMQConfig& config, LogSink log);
  ~AMQPTransport() override;

  // Publishes to the configured exchange.
  base::Status Publish(std::span<const std::string> parts, std::string_view payload) override;

  // Publishes to `exchange`, or when it is empty to the configured exchange; error "context exchange
  // not found" when both are empty. Routing key = parts joined by "."; content type "text/plain",
  // delivery mode 1; not mandatory, no confirmation awaited. Each publish opens a channel of its own
  // and closes it on every way out; a publish the broker refuses (an exchange that does not exist)
  // returns the broker's reason.
  base::Status PublishTo(std::string_view exchange, std::span<const std::string> parts, std::string_view payload);

  // Closes the connection; a failure is logged ("rabbitmq close error: %s"). Idempotent; publishes
  // afterwards fail.
  void Close();

  class Connection;

 private:
  explicit AMQPTransport(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> conn_;
};

}  // namespace mq
