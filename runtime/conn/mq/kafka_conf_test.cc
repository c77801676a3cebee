// What the Kafka transport's security settings become in librdkafka's own configuration (read back from
// the client library), and what it refuses. The mock cluster speaks no TLS, so no handshake is made here.
#include "runtime/conn/mq/kafka_conf.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/conn/mq/test_support.h"
#include "runtime/conn/mq/transports.h"
#include "test/fakes/test_certs.h"

namespace mq {
namespace {

// Reads librdkafka's configuration back as a map. The library's dump is one flat list of
// alternating names and values, so each round uses two nodes: `*it++` takes the name and steps to
// the value, and the loop's `++it` moves on to the next name. `key` stays valid after the step
// because it refers to the list node, not to the iterator.
std::map<std::string, std::string> Dump(RdKafka::Conf& conf) {
  std::unique_ptr<std::list<std::string>> flat(conf.dump());
  std::map<std::string, std::string> out;
  for (auto it = flat->begin(); it != flat->end(); ++it) {
    const std::string& key = *it++;
    out[key] = *it;
  }
  return out;
}

// Builds a configuration for each case and compares only the keys listed in `want`. No client is
// created, so the certificate paths are plain strings here and need not exist.
TEST(KafkaConfTest, SecuritySettingsReachTheClient) {
  struct Case {
    std::string name;
    KafkaConfig config;
    std::map<std::string, std::string> want;  // "" : the key must be unset
  };
  // The configs below are copies that each change one thing, so the order matters: a change to
  // `tls` also reaches `noHostCheck`, `scram` and `named`.
  KafkaConfig tls;
  tls.TLS = {.Enable = true, .CAFile = "/certs/ca.pem", .CertFile = "/certs/c.pem", .KeyFile = "/certs/c.key"};
  KafkaConfig noHostCheck = tls;
  noHostCheck.TLS.VerifyHostname = false;
  KafkaConfig scram = tls;
  scram.SASL = {"SCRAM-SHA-256", "drv", "sasl-secret"};
  KafkaConfig plain;
  plain.SASL = {"PLAIN", "drv", "sasl-secret"};
  // TLS.Enable is off but the file paths copied from `tls` remain. The name "SASL_SSL" is lowered
  // to "sasl_ssl", and NewKafkaConf sets the TLS files by that protocol rather than by TLS.Enable,
  // so ssl.ca.location must still be set.
  KafkaConfig named = scram;
  named.TLS.Enable = false;
  named.SecurityProtocol = "SASL_SSL";
  // The code sets "sasl.mechanism", an alias; the dump lists the property under its main name,
  // "sasl.mechanisms", so that is the key to expect.
  const Case cases[] = {
      {"defaults", {}, {{"security.protocol", "plaintext"}, {"ssl.ca.location", ""}, {"sasl.username", ""}}},
      {"TLS with a client certificate", tls,
       {{"security.protocol", "ssl"},
        {"ssl.ca.location", "/certs/ca.pem"},
        {"ssl.certificate.location", "/certs/c.pem"},
        {"ssl.key.location", "/certs/c.key"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"enable.ssl.certificate.verification", "true"}}},
      {"TLS without the host check", noHostCheck,
       {{"security.protocol", "ssl"},
        {"ssl.endpoint.identification.algorithm", "none"},
        {"enable.ssl.certificate.verification", "true"}}},
      {"SASL over TLS", scram,
       {{"security.protocol", "sasl_ssl"}, {"sasl.mechanisms", "SCRAM-SHA-256"}, {"sasl.username", "drv"},
        {"sasl.password", "sasl-secret"}}},
      {"SASL without TLS", plain,
       {{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "PLAIN"}, {"ssl.ca.location", ""}}},
      {"the protocol named", named,
       {{"security.protocol", "sasl_ssl"}, {"ssl.ca.location", "/certs/ca.pem"}, {"sasl.mechanisms", "SCRAM-SHA-256"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = NewKafkaConf(c.config, Delivery::kAtMostOnce);
    ASSERT_TRUE(conf.has_value()) << conf.error().message();
    std::map<std::string, std::string> got = Dump(**conf);
    for (const auto& [key, value] : c.want) {
      auto it = got.find(key);
      if (value.empty()) {
        // An unset key may be missing from the dump or present with an empty value. The message
        // reads `it` only when the check fails, which means that the key was found.
        EXPECT_TRUE(it == got.end() || it->second.empty()) << key << "=" << it->second;
      } else {
        ASSERT_NE(it, got.end()) << key;
        EXPECT_EQ(it->second, value) << key;
      }
    }
  }
}

// The first three cases are stopped by KafkaSecurityProtocol. The fourth, "tls", is none of the
// names it compares and comes with neither TLS.Enable nor a mechanism, so it passes through and
// librdkafka refuses it in NewKafkaConf, which adds the "创建kafka客户端错误:" prefix.
TEST(KafkaConfTest, ContradictorySecuritySettingsAreRefused) {
  struct Case {
    std::string name;
    KafkaConfig config;
    std::string error;
  };
  std::vector<Case> cases(4);
  cases[0] = {"TLS on, protocol without it", {}, "mq.kafka.securityProtocol=plaintext 不使用TLS, 与 mq.kafka.tls.enable=true 矛盾"};
  cases[0].config.TLS.Enable = true;
  cases[0].config.SecurityProtocol = "plaintext";
  cases[1] = {"a mechanism, protocol without SASL", {},
              "mq.kafka.securityProtocol=ssl 不使用SASL, 与 mq.kafka.sasl.mechanism=PLAIN 矛盾"};
  cases[1].config.SecurityProtocol = "ssl";
  cases[1].config.SASL.Mechanism = "PLAIN";
  cases[2] = {"SASL protocol without a mechanism", {}, "mq.kafka.securityProtocol=sasl_ssl 需要 mq.kafka.sasl.mechanism"};
  cases[2].config.SecurityProtocol = "sasl_ssl";
  cases[3] = {"an unknown protocol", {},
              "创建kafka客户端错误:Invalid value \"tls\" for configuration property \"security.protocol\""};
  cases[3].config.SecurityProtocol = "tls";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = NewKafkaConf(c.config, Delivery::kAtMostOnce);
    ASSERT_FALSE(conf.has_value());
    EXPECT_EQ(conf.error().message(), c.error);
  }
}

// A certificate, key or CA file the client library cannot use, or brokers that cannot be reached over TLS,
// fail the transport's creation, naming the link and its brokers.
TEST(KafkaConfTest, ABadFileFailsCreation) {
  const std::string certs = fakes::TestCerts();
  ASSERT_FALSE(certs.empty());
  struct Case {
    std::string name;
    tls::Config tls;
    std::string error;  // the message starts with it
  };
  // Open names the link and its brokers only when the protocol is not plaintext; every case here
  // enables TLS, so all of them share this prefix.
  const std::string prefix = "创建kafka客户端错误:链路=mq.kafka,地址=127.0.0.1:1. ";
  // The first two cases fail while the producer is being created, when the files are loaded. The
  // third gets past that and fails in the metadata request, since no broker answers.
  const Case cases[] = {
      {"CA file without a certificate", {.Enable = true, .CAFile = certs + "/garbage.pem"}, prefix + "ssl.ca.location failed"},
      {"missing key file",
       {.Enable = true, .CAFile = certs + "/ca.pem", .CertFile = certs + "/client.pem", .KeyFile = certs + "/nope.key"},
       prefix + "ssl.key.location failed"},
      {"good files, no broker to shake hands with", {.Enable = true, .CAFile = certs + "/ca.pem"},
       prefix + "Local: Broker transport failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaConfig k;
    k.Brokers = {"127.0.0.1:1"};
    // Bounds the metadata request, and so how long the last case can wait.
    k.ConnectTimeout = std::chrono::milliseconds(500);
    k.TLS = c.tls;
    auto t = NewKafka(k, testing::kPublishTimeout, [](logger::Severity, std::string_view) {});
    ASSERT_FALSE(t.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test; what follows is
    // the client library's own detail.
    EXPECT_EQ(t.error().message().rfind(c.error, 0), 0u) << t.error().message();
  }
}

}  // namespace
}  // namespace mq
