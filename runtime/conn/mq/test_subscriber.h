// The tests' MQTT subscriber: an independent client of the broker (Paho, not our transport) that records
// every message arriving under its filters. With a client id its session is not clean and it reconnects by
// itself, so with a broker that keeps sessions (PrivateMosquitto) nothing published while the broker
// restarts is missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "runtime/conn/mq/settings.h"
#include "runtime/conn/mq/test_support.h"

namespace mq::testing {

struct Received {
  std::string topic;
  std::string payload;
  int qos = -1;
  bool retained = true;
};

class Subscriber {
 public:
  explicit Subscriber(const MQTTConfig& c, const std::string& clientId = "")
      : client_(fmt::format("tcp://{}:{}", c.Host, c.Port), clientId, mqtt::create_options(MQTTVERSION_3_1_1)) {
    auto b = mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(clientId.empty());
    if (!c.Username.empty()) b.user_name(c.Username).password(c.Password);
    if (!clientId.empty()) b.automatic_reconnect(std::chrono::milliseconds(100), std::chrono::milliseconds(500));
    options_ = b.finalize();
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      {
        std::lock_guard lk(mu_);
        got_.push_back({m->get_topic(), m->to_string(), m->get_qos(), m->is_retained()});
      }
      cv_.notify_all();
    });
  }
  ~Subscriber() {
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Connects (the first time) and subscribes to `filter` at QoS 1, waiting for both.
  void Subscribe(const std::string& filter) {
    if (!client_.is_connected()) client_.connect(options_)->wait();
    client_.subscribe(filter, 1)->wait();
  }
  // Waits until at least `n` messages arrived (at most kWait); returns all that arrived, in order.
  std::vector<Received> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Received> Messages() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // The first message on `topic` whose payload contains `text`, waiting for it (at most kWait).
  std::optional<std::string> Find(const std::string& topic, const std::string& text = "") {
    std::optional<std::string> out;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] {
      for (const Received& r : got_) {
        if (r.topic == topic && r.payload.find(text) != std::string::npos) {
          out = r.payload;
          return true;
        }
      }
      return false;
    });
    return out;
  }

 private:
  mqtt::async_client client_;
  mqtt::connect_options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

}  // namespace mq::testing
