// The MQTT transport over TLS against the shared mosquitto's TLS listeners (scripts/brokers.sh): one
// without and one with require_certificate, both presenting the test CA's certificate for 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/conn/mq/test_subscriber.h"
#include "runtime/conn/mq/test_support.h"
#include "runtime/conn/mq/transports.h"

namespace mq {
namespace {

using testing::kPublishTimeout;
using testing::LogRecorder;
using testing::Received;
using testing::Subscriber;

std::string Cert(const char* name) { return testing::RequireEnv("GBT_TEST_CERTS") + "/" + name; }
int Port(const char* variable) { return std::atoi(testing::RequireEnv(variable).c_str()); }

// The shared broker's credentials, on the TLS listener named by `port` (an environment variable).
MQTTConfig TLSConfig(const char* port) {
  MQTTConfig c = testing::SharedMQTTConfig();
  c.Port = Port(port);
  c.TLS.Enable = true;
  c.TLS.CAFile = Cert("ca.pem");
  return c;
}

// Each accepted connection carries a publish to a subscriber on the plain listener, in both modes.
TEST(MQTTTLSTest, PublishesArriveOverTLS) {
  struct Case {
    std::string name;
    MQTTConfig config;
    Delivery delivery;
  };
  std::vector<Case> cases;
  cases.push_back({"server verified by the test CA", TLSConfig("GBT_TEST_MQTT_TLS_PORT"), Delivery::kAtMostOnce});
  Case mutual{"client certificate required", TLSConfig("GBT_TEST_MQTT_MTLS_PORT"), Delivery::kAtLeastOnce};
  mutual.config.TLS.CertFile = Cert("client.pem");
  mutual.config.TLS.KeyFile = Cert("client.key");
  cases.push_back(mutual);
  Case byName{"a host name the certificate does not carry, hostname check off", TLSConfig("GBT_TEST_MQTT_TLS_PORT"),
              Delivery::kAtLeastOnce};
  byName.config.Host = "localhost";
  byName.config.TLS.VerifyHostname = false;
  cases.push_back(byName);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Subscriber sub(testing::SharedMQTTConfig());
    const std::string root = testing::UniqueName("tls");
    sub.Subscribe(root + "/#");
    LogRecorder log;
    auto t = NewMQTT(c.config, kPublishTimeout, log.Sink(), c.delivery);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // Many publishes at once, more than the socket takes in one go and larger than a TLS record, so the
    // batches are cut into records, wait for the socket and go on in order.
    constexpr int kCount = 300;
    testing::Outcomes outcomes;
    std::vector<std::string> sent;
    for (int k = 0; k < kCount; ++k) {
      sent.push_back(std::to_string(k) + ":" + std::string(k == 0 ? 70'000 : 4'000, static_cast<char>('a' + k % 26)));
      t->mq->PublishAsync(base::Context(), {{root, "p"}}, sent.back(), outcomes.Next());
    }
    ASSERT_TRUE(outcomes.WaitAll());
    EXPECT_EQ(outcomes.ok(), size_t{kCount}) << ::testing::PrintToString(outcomes.errors());
    std::vector<Received> got = sub.WaitFor(kCount);
    ASSERT_EQ(got.size(), size_t{kCount});
    for (int k = 0; k < kCount; ++k) {
      EXPECT_EQ(got[k].topic, root + "/p");
      EXPECT_EQ(got[k].payload, sent[k]) << k;
    }
    t->cleanup();
    EXPECT_EQ(log.Count("MQTT Lost错误"), 0u);
  }
}

// A server the settings do not trust, or a port that does not speak TLS, fails the transport's creation
// with the reason; neither the message nor a log line shows the password or key material.
TEST(MQTTTLSTest, RefusedHandshakesFailCreationWithTheReason) {
  struct Case {
    std::string name;
    MQTTConfig config;
    std::string error;  // the message starts with it
  };
  std::vector<Case> cases;
  const std::string failure = "MQTT error [-1]: TCP/TLS connect failure: TLS握手失败: 链路=mq.mqtt,地址=";
  Case otherCA{"a server certificate from another CA", TLSConfig("GBT_TEST_MQTT_TLS_PORT"), ""};
  otherCA.config.TLS.CAFile = Cert("other-ca.pem");
  otherCA.error = failure + "127.0.0.1:" + std::to_string(otherCA.config.Port) +
                  ". certificate verify failed: ";
  cases.push_back(otherCA);
  Case name{"a host name the certificate does not carry", TLSConfig("GBT_TEST_MQTT_TLS_PORT"), ""};
  name.config.Host = "localhost";
  name.error = failure + "localhost:" + std::to_string(name.config.Port) +
               ". certificate verify failed: hostname mismatch";
  cases.push_back(name);
  Case plain{"TLS against the plain listener", TLSConfig("GBT_TEST_MQTT_PORT"), ""};
  plain.error = failure + "127.0.0.1:" + std::to_string(plain.config.Port) + ". ";
  cases.push_back(plain);
  Case noCert{"no client certificate where one is required", TLSConfig("GBT_TEST_MQTT_MTLS_PORT"), ""};
  noCert.error = failure + "127.0.0.1:" + std::to_string(noCert.config.Port) + ". ";
  cases.push_back(noCert);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    auto t = NewMQTT(c.config, kPublishTimeout, log.Sink());
    ASSERT_FALSE(t.has_value());
    const std::string& message = t.error().message();
    EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
    EXPECT_GT(message.size(), message.rfind(". ") + 2) << "no reason given: " << message;
    EXPECT_EQ(message.find(c.config.Password), std::string::npos) << message;
    EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << message;
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(c.config.Password), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mq
