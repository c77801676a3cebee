// The Kafka producer's client settings (librdkafka's global configuration) made from KafkaConfig: brokers,
// protocol version, delivery guarantees, client id, in-flight limit, and the link's security (TLS files
// and host check, SASL mechanism and credentials).
#pragma once

#include <memory>
#include <string>

#include "pkg/base/result.h"
#include "runtime/conn/mq/settings.h"

namespace RdKafka {
class Conf;
}  // namespace RdKafka

namespace mq {

// librdkafka's security.protocol for `c`: SecurityProtocol in lower case when set, else "ssl" with TLS on,
// "sasl_" before it with a SASL mechanism ("plaintext", "ssl", "sasl_plaintext", "sasl_ssl"). Errors:
// TLS on with a protocol without it, a SASL mechanism with a protocol without SASL, or the reverse.
base::Result<std::string> KafkaSecurityProtocol(const KafkaConfig& c);

// The configuration handed to the producer; errors as "创建kafka客户端错误:<librdkafka's reason>" (a value it
// refuses), "解析kafka的version错误:…", or KafkaSecurityProtocol's.
base::Result<std::unique_ptr<RdKafka::Conf>> NewKafkaConf(const KafkaConfig& c, Delivery delivery);

}  // namespace mq
