#include "runtime/conn/mq/amqp/ticket.h"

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

}  // namespace mq::amqp
