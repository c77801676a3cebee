// Ticket: one publish on the AMQP transport, from PublishAsync until its completion is told. It holds the
// publish's own copy of its message, so nothing the caller holds is used after PublishAsync returns, and
// its deadline. Whoever answers a ticket first wins; later answers (an ack arriving after a timeout) are
// dropped, so a completion is told exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/status.h"
#include "runtime/conn/mq/transport.h"

namespace mq::amqp {

using Clock = std::chrono::steady_clock;

struct Ticket {
  std::string exchange;
  std::string routingKey;
  std::string payload;
  Clock::time_point deadline;
  Completion* done = nullptr;
  bool urgent = false;  // sent ahead of the routine publishes taken with it (see PutUrgentFirst)
  bool ahead = false;   // sent out of publishing order, so its deadline may be later than the next one's
  std::atomic<bool> answered{false};
};

// Reorders a batch of publishes about to be sent: the urgent ones first, each after the publishes of the
// batch bound for the same exchange and routing key before it, so one destination's messages keep their
// order; the rest after them, in their order. Those moved are marked `ahead`.
void PutUrgentFirst(std::vector<std::shared_ptr<Ticket>>& batch);

// Publishes answered under a lock and told after it is released, with their outcomes.
using Answers = std::vector<std::pair<std::shared_ptr<Ticket>, base::Status>>;

// Tells the ticket's completion `st` unless it was answered before.
void Answer(Ticket& t, base::Status st);

// Answers every ticket of `answers` and empties it.
void AnswerAll(Answers& answers);

// "AMQP 发送超时: 超过 N 毫秒未完成": the publish did not end within `timeout`.
base::Status TimedOut(std::chrono::milliseconds timeout);

// "AMQP 连接已关闭": the transport was closed.
base::Status Closed();

}  // namespace mq::amqp
