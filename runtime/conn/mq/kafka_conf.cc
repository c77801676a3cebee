#include "runtime/conn/mq/kafka_conf.h"

#include <librdkafka/rdkafkacpp.h>

#include <fmt/format.h>

#include "runtime/conn/mq/kafka_version.h"

namespace mq {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

base::Result<std::string> KafkaSecurityProtocol(const KafkaConfig& c) {
  const bool sasl = !c.SASL.Mechanism.empty();
  if (c.SecurityProtocol.empty()) {
    std::string p = c.TLS.Enable ? "ssl" : "plaintext";
    return sasl ? "sasl_" + p : p;
  }
  std::string p = Lower(c.SecurityProtocol);
  const bool tls = p == "ssl" || p == "sasl_ssl";
  if (c.TLS.Enable && !tls) {
    return base::Errorf("mq.kafka.securityProtocol={} 不使用TLS, 与 mq.kafka.tls.enable=true 矛盾", c.SecurityProtocol);
  }
  if (sasl != HasPrefix(p, "sasl_") && (p == "plaintext" || tls || p == "sasl_plaintext")) {
    return sasl ? base::Errorf("mq.kafka.securityProtocol={} 不使用SASL, 与 mq.kafka.sasl.mechanism={} 矛盾",
                               c.SecurityProtocol, c.SASL.Mechanism)
                : base::Errorf("mq.kafka.securityProtocol={} 需要 mq.kafka.sasl.mechanism", c.SecurityProtocol);
  }
  return p;
}

base::Result<std::unique_ptr<RdKafka::Conf>> NewKafkaConf(const KafkaConfig& c, Delivery delivery) {
  auto version = ParseKafkaVersion(c.Version);
  if (!version) return version.error();
  auto protocol = KafkaSecurityProtocol(c);
  if (!protocol) return protocol.error();

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string brokers;
  for (const auto& b : c.Brokers) {
    if (!brokers.empty()) brokers += ',';
    brokers += b;
  }
  std::string err;
  auto set = [&](const std::string& key, const std::string& value) {
    if (!err.empty()) return;
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK && err.empty()) err = "invalid " + key;
  };
  set("bootstrap.servers", brokers);
  set("broker.version.fallback", *version);
  // No waiting for a batch to fill: what is queued while a request is under way leaves with the next.
  set("linger.ms", "0");
  // While a broker is down, the client's thread for it fails the messages past their timeout (the publish
  // timeout) only when it wakes between reconnection attempts, and its pause between attempts grows to
  // 10 s by default: publishes ended up to 8 s past their timeout. With at most 1 s between attempts each
  // one ends within about a second of it.
  set("reconnect.backoff.max.ms", "1000");
  if (delivery == Delivery::kAtLeastOnce) {
    // Every in-sync replica has the message, and a resend after a lost answer is not stored twice.
    set("acks", "all");
    set("enable.idempotence", "true");
  }
  if (!c.ClientID.empty()) set("client.id", c.ClientID);
  if (c.MaxOpenRequests != 0) set("max.in.flight.requests.per.connection", std::to_string(c.MaxOpenRequests));

  set("security.protocol", *protocol);
  if (*protocol == "ssl" || *protocol == "sasl_ssl") {
    // The client's own certificate check stays on whatever else is set: a broker is always verified
    // against the CA (the system's roots when no caFile is given).
    set("enable.ssl.certificate.verification", "true");
    if (!c.TLS.CAFile.empty()) set("ssl.ca.location", c.TLS.CAFile);
    if (!c.TLS.CertFile.empty()) set("ssl.certificate.location", c.TLS.CertFile);
    if (!c.TLS.KeyFile.empty()) set("ssl.key.location", c.TLS.KeyFile);
    set("ssl.endpoint.identification.algorithm", c.TLS.VerifyHostname ? "https" : "none");
  }
  if (!c.SASL.Mechanism.empty()) {
    set("sasl.mechanism", c.SASL.Mechanism);
    set("sasl.username", c.SASL.Username);
    set("sasl.password", c.SASL.Password);
  }
  if (!err.empty()) {
    base::Status cause = base::Errorf("{}", err);
    return base::Wrapf(cause, "创建kafka客户端错误:{}", cause.message());
  }
  return conf;
}

}  // namespace mq
