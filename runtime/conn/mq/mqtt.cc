// MQTT transport over the Paho async client: MQTT 3.1.1, clean session, QoS 0, automatic reconnection,
// and a bounded offline buffer of our own (oldest dropped first, with a warning) so publishes made while
// the connection is being re-established are sent, in order, once it is back.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// A publish kept while the connection is being re-established.
struct Outgoing {
  std::string topic;
  std::string payload;
};

class MQTTMQ : public MQ {
 public:
  MQTTMQ(const MQTTConfig& config, LogSink log) : config_(config), log_(std::move(log)) {}

  ~MQTTMQ() override { Close(); }

  base::Status Open() {
    try {
      client_ = std::make_unique<mqtt::async_client>(fmt::format("tcp://{}:{}", config_.Host, config_.Port), "",
                                                     mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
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
    } catch (const mqtt::exception& e) {
      client_.reset();
      return base::Errorf("{}", e.what());
    }
    {
      // The connected handler runs on the client's thread and may come later; publishes made right
      // after creation must already go to the client.
      std::lock_guard lk(mu_);
      connected_ = true;
    }
    flusher_ = std::thread([this] { Flush(); });
    return base::Status::Ok();
  }

  base::Status Publish(const base::Context&, std::span<const std::string> parts, std::string_view payload) override {
    std::string topic = MQTTTopic(parts);
    {
      std::unique_lock lk(mu_);
      // While connected, what is buffered is on its way out: wait behind it rather than add to it, so a
      // full buffer never drops a message merely because the connection came back a moment ago.
      cv_.wait(lk, [this] { return closed_ || !connected_ || (!flushing_ && buffer_.empty()); });
      if (closed_) return base::Errorf("MQTT 客户端已关闭");
      // Behind anything still buffered, so messages leave in the order they were published.
      if (!connected_ || flushing_ || !buffer_.empty()) {
        Buffer(Outgoing{std::move(topic), std::string(payload)});
        return base::Status::Ok();
      }
    }
    return Send(topic, payload, [&] { Buffer(Outgoing{topic, std::string(payload)}); });
  }

  // Disconnects, allowing work in progress a short grace period. What is still buffered is dropped with
  // a warning. Idempotent.
  void Close() {
    size_t discarded = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      discarded = buffer_.size();
      buffer_.clear();
    }
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    if (discarded > 0) {
      Emit(log_, logger::Severity::kWarn, fmt::format("MQTT 关闭: 丢弃={}. 缓存的消息未发送", discarded));
    }
    if (!client_) return;
    try {
      client_->disconnect(kDisconnectGrace)->wait();
    } catch (const mqtt::exception&) {
      // Already disconnected: nothing left to release.
    }
  }

 private:
  // Hands one message to the client and waits until it has handled it. When the connection turns out to
  // be down, `keep` is called under mu_ to buffer the message and the publish counts as accepted.
  base::Status Send(const std::string& topic, std::string_view payload, const std::function<void()>& keep) {
    try {
      auto token = client_->publish(topic, payload.data(), payload.size(), 0, false);
      while (!token->wait_for(kWaitSlice)) {
        std::lock_guard lk(mu_);
        if (closed_) return base::Errorf("MQTT 客户端已关闭");
        if (!connected_) {
          keep();
          return base::Status::Ok();
        }
      }
    } catch (const mqtt::exception& e) {
      std::lock_guard lk(mu_);
      if (!connected_ && !closed_) {
        keep();
        return base::Status::Ok();
      }
      return base::Errorf("{}", e.what());
    }
    return base::Status::Ok();
  }

  // Appends to the offline buffer, dropping the oldest message when it is full. Caller holds mu_.
  void Buffer(Outgoing m) {
    if (buffer_.size() >= config_.MaxBuffered) {
      if (!buffer_.empty()) buffer_.pop_front();
      if (dropped_++ == 0) {
        Emit(log_, logger::Severity::kWarn,
             fmt::format("MQTT 离线缓存已满: 上限={}. 丢弃最早的消息", config_.MaxBuffered));
      }
      if (config_.MaxBuffered == 0) return;
    }
    buffer_.push_back(std::move(m));
  }

  // Sends the buffered messages in order whenever the client is connected; runs until Close.
  void Flush() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return closed_ || (connected_ && !buffer_.empty()); });
      if (closed_) return;
      Outgoing m = std::move(buffer_.front());
      buffer_.pop_front();
      flushing_ = true;
      lk.unlock();
      // When the connection is down again the message goes back to the front, ahead of what came in.
      Send(m.topic, m.payload, [&] { buffer_.push_front(std::move(m)); });
      lk.lock();
      flushing_ = false;
      cv_.notify_all();  // publishers waiting behind the buffer
    }
  }

  void OnConnected() {
    size_t dropped = 0;
    {
      std::lock_guard lk(mu_);
      connected_ = true;
      dropped = dropped_;
      dropped_ = 0;
    }
    cv_.notify_all();
    Emit(log_, logger::Severity::kInfo, "MQTT 已连接");
    if (dropped > 0) {
      Emit(log_, logger::Severity::kWarn, fmt::format("MQTT 离线缓存已满: 丢弃={}. 最早的消息已丢弃", dropped));
    }
  }

  void OnLost(const std::string& cause) {
    {
      std::lock_guard lk(mu_);
      connected_ = false;
    }
    cv_.notify_all();  // publishers waiting behind the buffer now buffer instead
    Emit(log_, logger::Severity::kError, fmt::format("MQTT Lost错误: {}", cause));
  }

  const MQTTConfig config_;
  const LogSink log_;
  std::unique_ptr<mqtt::async_client> client_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool connected_ = false;
  bool closed_ = false;
  bool flushing_ = false;  // the flusher is sending a message taken from the buffer
  std::deque<Outgoing> buffer_;
  size_t dropped_ = 0;  // dropped from the buffer during the current outage
  std::thread flusher_;
};

}  // namespace

base::Result<Transport> NewMQTT(const MQTTConfig& config, LogSink log) {
  auto m = std::make_shared<MQTTMQ>(config, std::move(log));
  base::Status st = m->Open();
  if (!st.ok()) return st;
  return Transport{m, [m] { m->Close(); }};
}

}  // namespace mq
