// The frames of an AMQP 0-9-1 basic.publish, encoded here so that a batch of publishes can leave in one
// write: the client library sends every frame on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mq {

// One message to publish: not immediate, with a content type, a delivery mode and, when not empty, a
// message id as its properties. A mandatory message the broker cannot route comes back (basic.return).
struct PublishMessage {
  uint16_t channel = 1;
  std::string_view exchange;
  std::string_view routingKey;
  std::string_view contentType;
  uint8_t deliveryMode = 1;
  std::string_view body;
  bool mandatory = false;
  std::string_view messageId;
};

// Appends to `out` the method frame, the content header frame and the body frames of `m`, each body frame
// at most `frameMax` bytes long in all (0: no limit). False, with `out` unchanged, when the exchange, the
// routing key, the content type or the message id is longer than the 255 bytes a short string holds.
bool AppendPublish(std::string& out, const PublishMessage& m, uint32_t frameMax);

}  // namespace mq
