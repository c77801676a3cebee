/*
 * Answers publish tickets and orders a batch for sending. Answer lets the first caller win through
 * an atomic flag, so racing answers reach the ticket's completion once.
 */
#include "runtime/conn/mq/amqp/ticket.h"

#include <algorithm>

namespace mq::amqp {

void Answer(Ticket& t, base::Status st) {
  if (t.answered.exchange(true, std::memory_order_acq_rel)) return;
  t.done->Done(PublishResult{std::move(st)});
}

void AnswerAll(Answers& answers) {
  for (auto& [t, st] : answers) Answer(*t, std::move(st));
  answers.clear();
}

base::Status TimedOut(std::chrono::milliseconds timeout) {
  return base::Errorf("AMQP 发送超时: 超过 {} 毫秒未完成", timeout.count());
}

base::Status Closed() { return base::Errorf("AMQP 连接已关闭"); }

// Moves urgent tickets forward together with earlier ones of the same exchange and routing key, so
// order within a key holds. With a1, b1 and an urgent a2, the result is a1, a2, b1. Without urgent
// tickets the batch stays as it is.
void PutUrgentFirst(std::vector<std::shared_ptr<Ticket>>& batch) {
  if (std::none_of(batch.begin(), batch.end(), [](const auto& t) { return t->urgent; })) return;
  std::vector<bool> ahead(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i]->urgent) continue;
    ahead[i] = true;
    for (size_t j = 0; j < i; ++j) {
      ahead[j] = ahead[j] || (batch[j]->routingKey == batch[i]->routingKey && batch[j]->exchange == batch[i]->exchange);
    }
  }
  std::vector<std::shared_ptr<Ticket>> ordered;
  ordered.reserve(batch.size());
  for (bool first : {true, false}) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (ahead[i] != first) continue;
      batch[i]->ahead = first;
      ordered.push_back(std::move(batch[i]));
    }
  }
  batch.swap(ordered);
}

}  // namespace mq::amqp
