// AMQP 0-9-1 transport over rabbitmq-c. A rabbitmq-c connection must never be used by two threads at
// once, so every use of it (publishes and the heartbeat keeper) goes through one lock. The library has
// no thread of its own: the keeper serves heartbeats and drains stray frames while publishes are idle.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include "runtime/conn/mq/log.h"
#include "runtime/conn/mq/topic.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kConnectTimeoutSeconds = 20;
constexpr auto kKeeperPeriod = std::chrono::seconds(1);
constexpr amqp_channel_t kChannel = 1;
constexpr const char* kDefaultVHost = "/";

amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string_view Text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

// The text of a failed RPC reply: the library's error or the broker's close reason.
std::string ReplyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "";
    case AMQP_RESPONSE_NONE: return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      return fmt::format("unexpected server method 0x{:08X}", reply.reply.id);
  }
  return "unknown RPC reply";
}

class RabbitMQ : public MQ {
 public:
  RabbitMQ(const RabbitMQConfig& config, LogSink log) : config_(config), log_(std::move(log)) {}
  ~RabbitMQ() override { Close(); }

  // Connects and logs in; the error carries the client's text, never the password.
  base::Status Open() {
    base::Status st = Connect();
    if (!st.ok()) return base::Wrapf(st, "创建AMQP客户端错误: {}", st.message());
    keeper_ = std::thread([this] { Keep(); });
    return base::Status::Ok();
  }

  // The exchange named by the context wins; without one the configured exchange is used; with neither
  // the publish fails. Each publish opens a channel of its own and closes it on every way out.
  base::Status Publish(const base::Context& ctx, std::span<const std::string> parts,
                       std::string_view payload) override {
    const std::string* named = ctx.Value(kExchangeKey);
    std::string_view exchange = named != nullptr && !named->empty() ? std::string_view(*named) : config_.Exchange;
    if (exchange.empty()) return base::Errorf("context exchange not found");
    std::string routing_key = AMQPRoutingKey(parts);

    std::lock_guard lk(lock_);
    if (conn_ == nullptr) return base::Errorf("AMQP 连接已关闭");
    // Publishes are serialised, so each one opens its channel under the same number once the previous
    // one is closed. (Distinct numbers would each keep a memory pool inside the client library.) A late
    // frame of an earlier channel never passes for a reply: the library queues frames it did not ask for,
    // and the keeper discards them.
    const amqp_channel_t channel = kChannel;
    amqp_channel_open(conn_, channel);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      base::Status err = base::Errorf("{}", ReplyText(reply));
      AnswerClose(reply, channel);
      return err;
    }

    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    int rc = amqp_basic_publish(conn_, channel, Bytes(exchange), Bytes(routing_key), 0, 0, &props, Bytes(payload));
    base::Status result;
    if (rc != AMQP_STATUS_OK) result = base::Errorf("{}", amqp_error_string2(rc));

    // Closing is a round trip, so a publish the broker refused (an exchange that does not exist) shows
    // up here as the broker closing the channel first.
    reply = amqp_channel_close(conn_, channel, AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL && result.ok()) result = base::Errorf("{}", ReplyText(reply));
    AnswerClose(reply, channel);
    amqp_maybe_release_buffers(conn_);
    return result;
  }

  // Stops the keeper and closes the connection; a failure is logged. Idempotent; publishes afterwards
  // fail.
  void Close() {
    {
      std::lock_guard lk(lock_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    std::lock_guard lk(lock_);
    if (conn_ == nullptr) return;
    amqp_rpc_reply_t reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      Emit(log_, logger::Severity::kError, fmt::format("rabbitmq close error: {}", ReplyText(reply)));
    }
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }

 private:
  base::Status Connect() {
    // Host, credentials and virtual host go to the client as they stand (no address text to parse), so
    // user names and passwords may hold any character, '@', ':', '/', '%' and non-ASCII included.
    const char* vhost = config_.VHost.empty() ? kDefaultVHost : config_.VHost.c_str();
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr) {
      amqp_destroy_connection(conn);
      return base::Errorf("creating the TCP socket failed");
    }
    timeval timeout{kConnectTimeoutSeconds, 0};
    int rc = amqp_socket_open_noblock(socket, config_.Host.c_str(), config_.Port, &timeout);
    if (rc != AMQP_STATUS_OK) {
      amqp_destroy_connection(conn);
      return base::Errorf("dial tcp {}:{}: {}", config_.Host, config_.Port, amqp_error_string2(rc));
    }
    amqp_rpc_reply_t reply = amqp_login(conn, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                        AMQP_SASL_METHOD_PLAIN, config_.Username.c_str(), config_.Password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      std::string text = ReplyText(reply);
      amqp_destroy_connection(conn);
      return base::Errorf("{}", text);
    }
    conn_ = conn;
    return base::Status::Ok();
  }

  // After the broker closed a channel or the connection, acknowledge it as the protocol requires.
  void AnswerClose(const amqp_rpc_reply_t& reply, amqp_channel_t channel) {
    if (reply.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return;
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    } else if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
  }

  // While nobody publishes, reads what the broker sent (heartbeats are answered inside the library)
  // and sends heartbeats when due, so an idle connection stays open.
  void Keep() {
    std::unique_lock lk(lock_);
    while (!stop_) {
      stop_cv_.wait_for(lk, kKeeperPeriod, [this] { return stop_; });
      if (stop_ || conn_ == nullptr) continue;
      amqp_frame_t frame;
      timeval zero{0, 0};
      while (amqp_simple_wait_frame_noblock(conn_, &frame, &zero) == AMQP_STATUS_OK) {
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        } else if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        }
      }
      amqp_maybe_release_buffers(conn_);
    }
  }

  const RabbitMQConfig config_;
  const LogSink log_;
  std::mutex lock_;  // the connection is used by one thread at a time
  amqp_connection_state_t conn_ = nullptr;
  bool stop_ = false;
  std::condition_variable stop_cv_;
  std::thread keeper_;
};

}  // namespace

base::Result<Transport> NewRabbit(const RabbitMQConfig& config, LogSink log) {
  auto r = std::make_shared<RabbitMQ>(config, std::move(log));
  base::Status st = r->Open();
  if (!st.ok()) return st;
  return Transport{r, [r] { r->Close(); }};
}

}  // namespace mq
