// The message-queue settings: what the runtime reads from the `mq` section of its configuration and hands
// to NewMQ. A plain record so the transports never depend on the runtime's configuration type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conn/tls/config.h"

namespace mq {

struct MQTTConfig {
  std::string Host = "mqtt";
  int Port = 1883;
  std::string Username = "admin";
  std::string Password;  // from the settings only, no built-in value; never logged
  // mq.mqtt.passwordFile: when not empty, the password is read from this file at start (and wins).
  std::string PasswordFile;
  unsigned KeepAlive = 60;          // read for completeness; the connection always uses 60 s
  unsigned ConnectTimeout = 20;     // read for completeness; the connection always uses 20 s
  unsigned ProtocolVersion = 4;     // read for completeness; the connection always speaks 3.1.1
  // Publishes kept while the connection is being re-established; beyond it the oldest are dropped.
  size_t MaxBuffered = 10000;
  tls::Config TLS;  // mq.mqtt.tls.*
};

struct RabbitMQConfig {
  std::string Host = "rabbit";
  int Port = 5672;
  std::string Username = "admin";
  std::string Password;  // from the settings only, no built-in value; never logged or shown in errors
  // mq.rabbit.passwordFile: when not empty, the password is read from this file at start (and wins).
  std::string PasswordFile;
  std::string VHost;                // empty: the broker's default virtual host "/"
  std::string Exchange;             // used when a publish names no exchange of its own
  std::string Queue;                // not used: this system never consumes
  tls::Config TLS;                  // mq.rabbit.tls.*
};

// SASL authentication towards the Kafka brokers (mq.kafka.sasl.*).
struct KafkaSASLConfig {
  std::string Mechanism;  // "PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"; empty: no SASL
  std::string Username;
  std::string Password;  // never logged
  // mq.kafka.sasl.passwordFile: when not empty, the password is read from this file at start (and wins).
  std::string PasswordFile;
};

struct KafkaConfig {
  std::vector<std::string> Brokers = {"kafka:9092"};
  std::string Version;   // dotted protocol version; empty means 0.10.2.0
  std::string GroupID;   // not used: this system never consumes
  std::string ClientID;
  int MaxOpenRequests = 0;  // 0: the client's default
  std::string Balancer;     // partitioner name, compared exactly
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;  // not used: this system never consumes
  // How long NewMQ waits for the brokers to answer before giving up.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  // The client's security.protocol: "plaintext", "ssl", "sasl_plaintext" or "sasl_ssl"; empty: derived
  // from TLS.Enable and SASL.Mechanism.
  std::string SecurityProtocol;
  tls::Config TLS;  // mq.kafka.tls.*
  KafkaSASLConfig SASL;
};

// What a publish waits for: see MQ::PublishAsync in transport.h.
enum class Delivery { kAtMostOnce, kAtLeastOnce };

// "at-most-once" or "at-least-once", any letter case; nullopt for anything else.
inline std::optional<Delivery> ParseDelivery(std::string_view text) {
  auto is = [text](std::string_view name) {
    if (text.size() != name.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  if (is("at-most-once")) return Delivery::kAtMostOnce;
  if (is("at-least-once")) return Delivery::kAtLeastOnce;
  return std::nullopt;
}

inline std::string_view DeliveryName(Delivery d) {
  return d == Delivery::kAtLeastOnce ? "at-least-once" : "at-most-once";
}

struct Settings {
  std::string Type = "mqtt";  // "mqtt", "rabbit" or "kafka", any letter case
  mq::Delivery Delivery = mq::Delivery::kAtMostOnce;  // mq.delivery
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);  // deadline callers give their publishes
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq
