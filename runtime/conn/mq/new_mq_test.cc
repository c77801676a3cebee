#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/conn/mq/test_support.h"
#include "runtime/conn/mq/transport.h"

namespace mq {
namespace {

// Every transport is pointed at a port where nothing listens (or, for Kafka, at no broker at all), so
// the error shows which transport the type selected.
Settings Unreachable(std::string type, int port) {
  Settings s;
  s.Type = std::move(type);
  s.MQTT.Host = "127.0.0.1";
  s.MQTT.Port = port;
  s.Rabbit.Host = "127.0.0.1";
  s.Rabbit.Port = port;
  s.Kafka.Brokers.clear();
  return s;
}

TEST(NewMQTest, TypeSelectsTheTransportInAnyLetterCase) {
  int port = testing::FreeLowPort();
  ASSERT_NE(port, 0);
  std::string refused = fmt::format("创建AMQP客户端错误: dial tcp 127.0.0.1:{}: a socket error occurred", port);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mqtt", "MQTT error [-1]: TCP/TLS connect failure"},
      {"MQTT", "MQTT error [-1]: TCP/TLS connect failure"},
      {"Mqtt", "MQTT error [-1]: TCP/TLS connect failure"},
      {"rabbit", refused},
      {"RABBIT", refused},
      {"Rabbit", refused},
      {"kafka", "kafka地址为空"},
      {"KAFKA", "kafka地址为空"},
      {"kAfKa", "kafka地址为空"},
      {"", "未知mq类型"},
      {"amqp", "未知mq类型"},
      {"mqtt ", "未知mq类型"},
  };
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE(type);
    auto t = NewMQ(Unreachable(type, port), [](logger::Severity, std::string_view) {});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), want);
  }
}

}  // namespace
}  // namespace mq
