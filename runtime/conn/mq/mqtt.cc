// MQTT transport over the Paho async client: MQTT 3.1.1, clean session, QoS 0, automatic reconnection,
// and a bounded offline buffer of our own (oldest dropped first, with a warning) so publishes made while
// the connection is being re-established are sent, in order, once it is back. Whether a message that
// could not be sent is kept for later or failed is decided from the client's own state at that moment,
// never from a flag that may be stale. Every publish ends within the publish timeout.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// A publish kept while the connection is being re-established.
struct Outgoing {
  std::string topic;
  std::string payload;
};

class MQTTMQ : public MQ {
 public:
  MQTTMQ(const MQTTConfig& config, std::chrono::milliseconds timeout, LogSink log)
      : config_(config), timeout_(timeout), log_(std::move(log)) {}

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
    // The connected handler runs on the client's thread and may come later; publishes made right after
    // creation must already go to the client. The client's state, not "true": the connection may already
    // have been lost again, and its handler may have run before this.
    RefreshConnected();
    flusher_ = std::thread([this] { Flush(); });
    return base::Status::Ok();
  }

  base::Status Publish(const base::Context&, std::span<const std::string> parts, std::string_view payload) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::string topic = MQTTTopic(parts);
    {
      std::unique_lock lk(mu_);
      // While connected, what is buffered is on its way out: wait behind it rather than add to it, so a
      // full buffer never drops a message merely because the connection came back a moment ago. At the
      // deadline the message joins the buffer instead.
      cv_.wait_until(lk, deadline, [this] { return closed_ || !connected_ || (!flushing_ && buffer_.empty()); });
      if (closed_) return base::Errorf("MQTT 客户端已关闭");
      // Behind anything still buffered, so messages leave in the order they were published.
      if (!connected_ || flushing_ || !buffer_.empty()) {
        Buffer(Outgoing{std::move(topic), std::string(payload)});
        return base::Status::Ok();
      }
    }
    Sent r = Send(topic, payload, deadline);
    if (r.outcome != Outcome::kOffline) return r.error;
    std::lock_guard lk(mu_);
    if (closed_) return base::Errorf("MQTT 客户端已关闭");
    Buffer(Outgoing{std::move(topic), std::string(payload)});
    return base::Status::Ok();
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
      // Bounded like a publish: a broker that hangs must not hold the shutdown.
      client_->disconnect(kDisconnectGrace)->wait_for(timeout_);
    } catch (const mqtt::exception&) {
      // Already disconnected: nothing left to release.
    }
  }

 private:
  enum class Outcome {
    kSent,     // the client has handled it
    kOffline,  // not sent because the client is not connected: keep it for the next connection
    kFailed,   // failed for good (refused, or not handled by the deadline)
  };
  struct Sent {
    Outcome outcome;
    base::Status error;  // when kFailed
  };

  // Hands one message to the client and waits until it has handled it, at most until `deadline`.
  Sent Send(const std::string& topic, std::string_view payload, std::chrono::steady_clock::time_point deadline) {
    try {
      auto token = client_->publish(topic, payload.data(), payload.size(), 0, false);
      if (!token->wait_until(deadline)) {
        return {Outcome::kFailed, base::Errorf("MQTT 发送超时: 超过 {} 毫秒未完成", timeout_.count())};
      }
      return {Outcome::kSent, {}};
    } catch (const mqtt::exception& e) {
      // The client's own verdict: refused because it is not connected, or disconnected meanwhile.
      if (e.get_return_code() == MQTTASYNC_DISCONNECTED || !client_->is_connected()) return {Outcome::kOffline, {}};
      return {Outcome::kFailed, base::Errorf("{}", e.what())};
    }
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

  // Sends the buffered messages in order whenever the client is connected; runs until Close. A message
  // the client could not send because the connection went down goes back to the front of the buffer; one
  // that failed for good is logged with the count of such failures.
  void Flush() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return closed_ || (connected_ && !buffer_.empty()); });
      if (closed_) return;
      Outgoing m = std::move(buffer_.front());
      buffer_.pop_front();
      flushing_ = true;
      lk.unlock();
      Sent r = Send(m.topic, m.payload, std::chrono::steady_clock::now() + timeout_);
      lk.lock();
      flushing_ = false;
      switch (r.outcome) {
        case Outcome::kSent:
          break;
        case Outcome::kOffline:
          buffer_.push_front(std::move(m));
          // Wait for the connected handler instead of trying again at once (it may have run already).
          lk.unlock();
          RefreshConnected();
          lk.lock();
          break;
        case Outcome::kFailed:
          ++failed_;
          Emit(log_, logger::Severity::kError,
               fmt::format("MQTT 发送缓存的消息失败: 累计失败={}. {}", failed_, r.error.message()));
          break;
      }
      cv_.notify_all();  // publishers waiting behind the buffer
    }
  }

  // Takes the client's own view of the connection unless a handler has reported a change meanwhile
  // (the handler's word is the newer). The client is asked without holding mu_: the client calls its
  // handlers, which take mu_, while holding its own lock, so asking it under mu_ would deadlock.
  void RefreshConnected() {
    uint64_t seen = 0;
    {
      std::lock_guard lk(mu_);
      seen = transitions_;
    }
    const bool up = client_->is_connected();
    {
      std::lock_guard lk(mu_);
      if (transitions_ == seen) connected_ = up;
    }
    cv_.notify_all();
  }

  void OnConnected() {
    size_t dropped = 0;
    {
      std::lock_guard lk(mu_);
      ++transitions_;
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
      ++transitions_;
      connected_ = false;
    }
    cv_.notify_all();  // publishers waiting behind the buffer now buffer instead
    Emit(log_, logger::Severity::kError, fmt::format("MQTT Lost错误: {}", cause));
  }

  const MQTTConfig config_;
  const std::chrono::milliseconds timeout_;  // every publish ends within it
  const LogSink log_;
  std::unique_ptr<mqtt::async_client> client_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool connected_ = false;
  uint64_t transitions_ = 0;  // connected and lost handlers run so far
  bool closed_ = false;
  bool flushing_ = false;  // the flusher is sending a message taken from the buffer
  std::deque<Outgoing> buffer_;
  size_t dropped_ = 0;  // dropped from the buffer during the current outage
  size_t failed_ = 0;   // buffered messages that failed for good
  std::thread flusher_;
};

}  // namespace

base::Result<Transport> NewMQTT(const MQTTConfig& config, std::chrono::milliseconds timeout, LogSink log) {
  auto m = std::make_shared<MQTTMQ>(config, timeout, std::move(log));
  base::Status st = m->Open();
  if (!st.ok()) return st;
  return Transport{m, [m] { m->Close(); }};
}

}  // namespace mq
