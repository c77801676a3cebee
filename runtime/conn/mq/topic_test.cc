/*
 * Runs one table of part lists through the MQTT, AMQP and Kafka mappings, then checks the error
 * Kafka gives for an empty list.
 */
#include "runtime/conn/mq/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mq {
namespace {

struct MappingCase {
  std::vector<std::string> parts;
  std::string mqtt_topic;
  std::string routing_key;
  std::string kafka_topic;
  std::string kafka_key;
};

TEST(TopicTest, EachTransportMapsThePartsOntoItsOwnAddress) {
  // The rows include a lone part, which becomes its own Kafka key, and an empty middle part, which
  // keeps its separator in the key: "/d1".
  const std::vector<MappingCase> cases = {
      {{"data", "p1", "t1", "d1"}, "data/p1/t1/d1", "data.p1.t1.d1", "data", "p1/t1/d1"},
      {{"x"}, "x", "x", "x", "x"},
      {{"data", "p1"}, "data/p1", "data.p1", "data", "p1"},
      {{"data", "", "d1"}, "data//d1", "data..d1", "data", "/d1"},
      {{"数据", "项目"}, "数据/项目", "数据.项目", "数据", "项目"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mqtt_topic);
    EXPECT_EQ(MQTTTopic(c.parts), c.mqtt_topic);
    EXPECT_EQ(AMQPRoutingKey(c.parts), c.routing_key);
    auto k = KafkaAddress(c.parts);
    // ASSERT rather than EXPECT: the lines below dereference the result.
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(k->Topic, c.kafka_topic);
    EXPECT_EQ(k->Key, c.kafka_key);
  }
}

TEST(TopicTest, KafkaNeedsAtLeastOnePart) {
  auto k = KafkaAddress({});
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(), "topic为空");
}

}  // namespace
}  // namespace mq
