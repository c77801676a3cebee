// The order in which a batch of AMQP publishes is sent when some are urgent.
#include "runtime/conn/mq/amqp/ticket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace mq::amqp {
namespace {

// Each publish as "<routing key><payload>", urgent ones upper-case ("A1" is urgent on key "a").
std::vector<std::shared_ptr<Ticket>> Batch(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<Ticket>> batch;
  for (const auto& n : names) {
    auto t = std::make_shared<Ticket>();
    t->exchange = "x";
    t->urgent = std::isupper(static_cast<unsigned char>(n[0])) != 0;
    t->routingKey = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(n[0]))));
    t->payload = n.substr(1);
    batch.push_back(t);
  }
  return batch;
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Ticket>>& batch) {
  std::vector<std::string> names;
  for (const auto& t : batch)
    names.push_back((t->urgent ? "!" : "") + t->routingKey + t->payload + (t->ahead ? "^" : ""));
  return names;
}

TEST(AMQPTicketTest, UrgentPublishesGoFirstWithTheirDestinationsEarlierOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    std::vector<std::string> want;  // "!" urgent, "^" moved ahead of its publishing order
  };
  const std::vector<Case> cases = {
      {"no urgent publish: unchanged", {"a1", "b1", "a2"}, {"a1", "b1", "a2"}},
      {"the urgent one takes its key's earlier ones along, not the later ones",
       {"a1", "b1", "a2", "B2", "b3", "a3"},
       {"b1^", "!b2^", "a1", "a2", "b3", "a3"}},
      {"two urgent on two keys keep their order", {"a1", "b1", "A2", "c1", "B2"}, {"a1^", "b1^", "!a2^", "!b2^", "c1"}},
      {"an urgent one first stays first", {"A1", "a2", "b1"}, {"!a1^", "a2", "b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = Batch(c.batch);
    PutUrgentFirst(batch);
    EXPECT_EQ(Names(batch), c.want);
  }
}

// The same routing key on another exchange is another destination.
TEST(AMQPTicketTest, AnotherExchangeIsAnotherDestination) {
  auto batch = Batch({"a1", "a2", "A3"});
  batch[0]->exchange = "y";
  PutUrgentFirst(batch);
  EXPECT_EQ(Names(batch), (std::vector<std::string>{"a2^", "!a3^", "a1"}));
}

}  // namespace
}  // namespace mq::amqp
