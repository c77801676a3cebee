// The Kafka protocol version setting.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace mq {

inline constexpr std::string_view kDefaultKafkaVersion = "0.10.2.0";

// Checks a dotted Kafka version: four numbers starting with 0 for the 0.x releases ("0.10.2.0"), three
// numbers otherwise ("2.1.0"). Empty gives kDefaultKafkaVersion. Error "解析kafka的version错误:%w" around
// "invalid version `<text>`".
base::Result<std::string> ParseKafkaVersion(std::string_view text);

}  // namespace mq
