/*
 * Runs ParseKafkaVersion over a table of accepted texts and a list of rejected ones, checking that
 * a failure gives its cause both within the message and as a separate status.
 */
#include "runtime/conn/mq/kafka_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mq {
namespace {

TEST(KafkaVersionTest, AcceptsDottedVersionsAndDefaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "0.10.2.0"},
      {"0.10.2.0", "0.10.2.0"},
      {"0.11.0.2", "0.11.0.2"},
      {"2.1.0", "2.1.0"},
      {"3.4.0", "3.4.0"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto v = ParseKafkaVersion(in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, want);
  }
}

TEST(KafkaVersionTest, RejectsMalformedVersionsKeepingTheCause) {
  for (std::string in : {"2.1", "0.10.2", "2.1.0.0", "v2.1.0", "2..0", "2.1.x", "latest"}) {
    SCOPED_TRACE(in);
    auto v = ParseKafkaVersion(in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "解析kafka的version错误:invalid version `" + in + "`");
    EXPECT_EQ(v.error().cause().message(), "invalid version `" + in + "`");
  }
}

}  // namespace
}  // namespace mq
