// MQTT transport over the Paho async client: MQTT 3.1.1, clean session, QoS 0, automatic reconnection,
// and a bounded offline buffer so publishes made while the connection is being re-established are sent
// once it is back.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <mqtt/async_client.h>

#include "runtime/conn/mq/log.h"
#include "runtime/conn/mq/topic.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kReconnectMin = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::minutes(10);
constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);
// How often a publish waiting for the client checks whether the connection has meanwhile been lost.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

class MQTTMQ : public MQ {
 public:
  MQTTMQ(const MQTTConfig& config, LogSink log)
      : config_(config), log_(std::move(log)) {}

  ~MQTTMQ() override { Close(); }

  base::Status Open() {
    try {
      mqtt::create_options create(MQTTVERSION_3_1_1);
      create.set_send_while_disconnected(true, false);
      create.set_max_buffered_messages(static_cast<int>(config_.MaxBuffered));
      create.set_delete_oldest_messages(true);
      client_ = std::make_unique<mqtt::async_client>(
          fmt::format("tcp://{}:{}", config_.Host, config_.Port), "", create, nullptr);
      client_->set_connected_handler([this](const std::string&) { OnConnected(); });
      client_->set_connection_lost_handler([this](const std::string& cause) { OnLost(cause); });

      auto options = mqtt::connect_options_builder()
                         .mqtt_version(MQTTVERSION_3_1_1)
                         .clean_session(true)
                         .user_name(config_.Username)
                         .password(config_.Password)
                         .keep_alive_interval(kKeepAlive)
                         .connect_timeout(kConnectTimeout)
                         .automatic_reconnect(kReconnectMin, kReconnectMax)
                         .finalize();
      client_->connect(options)->wait();
      // The connected handler runs on the client's thread and may come later; publishes made right
      // after creation must already wait for the client.
      connected_.store(true);
    } catch (const mqtt::exception& e) {
      client_.reset();
      return base::Errorf("{}", e.what());
    }
    return base::Status::Ok();
  }

  base::Status Publish(const base::Context&, std::span<const std::string> parts, std::string_view payload) override {
    if (closed_.load()) return base::Errorf("MQTT 客户端已关闭");
    try {
      bool offline = !connected_.load();
      if (offline) NoteOffline();
      auto token = client_->publish(MQTTTopic(parts), payload.data(), payload.size(), 0, false);
      if (offline) return base::Status::Ok();  // buffered; sent on reconnection
      while (!token->wait_for(kWaitSlice)) {
        if (closed_.load()) return base::Errorf("MQTT 客户端已关闭");
        if (!connected_.load()) return base::Status::Ok();  // lost meanwhile: the client keeps it
      }
    } catch (const mqtt::exception& e) {
      return base::Errorf("{}", e.what());
    }
    return base::Status::Ok();
  }

  // Disconnects, allowing work in progress a short grace period. Idempotent.
  void Close() {
    if (closed_.exchange(true) || !client_) return;
    try {
      client_->disconnect(kDisconnectGrace)->wait();
    } catch (const mqtt::exception&) {
      // Already disconnected: nothing left to release.
    }
  }

 private:
  void OnConnected() {
    connected_.store(true);
    Emit(log_, logger::Severity::kInfo, "MQTT 已连接");
    size_t dropped = 0;
    {
      std::lock_guard lk(offline_lock_);
      dropped = dropped_;
      offline_count_ = 0;
      dropped_ = 0;
    }
    if (dropped > 0) {
      Emit(log_, logger::Severity::kWarn, fmt::format("MQTT 离线缓存已满: 丢弃={}. 最早的消息已丢弃", dropped));
    }
  }

  void OnLost(const std::string& cause) {
    connected_.store(false);
    Emit(log_, logger::Severity::kError, fmt::format("MQTT Lost错误: {}", cause));
  }

  // Counts a publish made while disconnected; the client drops the oldest buffered message once the
  // buffer is full, which is reported with the first drop of an outage and totalled on reconnection.
  void NoteOffline() {
    bool first_drop = false;
    {
      std::lock_guard lk(offline_lock_);
      if (++offline_count_ > config_.MaxBuffered) first_drop = dropped_++ == 0;
    }
    if (first_drop) {
      Emit(log_, logger::Severity::kWarn,
           fmt::format("MQTT 离线缓存已满: 上限={}. 丢弃最早的消息", config_.MaxBuffered));
    }
  }

  const MQTTConfig config_;
  const LogSink log_;
  std::unique_ptr<mqtt::async_client> client_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::mutex offline_lock_;
  size_t offline_count_ = 0;  // publishes made during the current outage
  size_t dropped_ = 0;        // of which pushed out of the buffer
};

}  // namespace

base::Result<Transport> NewMQTT(const MQTTConfig& config, LogSink log) {
  auto m = std::make_shared<MQTTMQ>(config, std::move(log));
  base::Status st = m->Open();
  if (!st.ok()) return st;
  return Transport{m, [m] { m->Close(); }};
}

}  // namespace mq
