// AMQP 0-9-1 transport over rabbitmq-c. A rabbitmq-c connection must never be used by two threads at
// once, so the transport keeps a small pool of connections, each with its own lock and one channel kept
// open in confirm mode: a publish takes a free connection, sends the message and waits for the broker's
// confirmation (or its refusal: the broker closes the channel, which is reopened by the next publish).
// Every publish ends within the publish timeout: the wait for a connection, each broker round trip and
// the confirmation are bounded by its deadline, and a connection that timed out is dropped and made
// again by a later publish. The library has no thread of its own: the keeper serves heartbeats and drains
// stray frames on idle connections.
#include <sys/time.h>

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// The time left until `deadline` as the library wants it, at least a millisecond.
timeval Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  left = std::max(left, std::chrono::microseconds(1000));
  return timeval{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
}

std::string CloseText(uint16_t code, amqp_bytes_t text) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, Text(text));
}

// One connection of the pool and its channel.
struct Link {
  std::timed_mutex mu;  // the connection is used by one thread at a time
  amqp_connection_state_t conn = nullptr;
  bool channelOpen = false;
  uint64_t nextTag = 1;  // the delivery tag the broker gives the channel's next publish
};

class RabbitMQ : public MQ {
 public:
  RabbitMQ(const RabbitMQConfig& config, std::chrono::milliseconds timeout, LogSink log)
      : config_(config), timeout_(std::max(timeout, std::chrono::milliseconds(1))), log_(std::move(log)) {}
  ~RabbitMQ() override { Close(); }

  // Connects and logs in the first connection of the pool (the others connect on first use); the error
  // carries the client's text, never the password.
  base::Status Open() {
    base::Status st = Connect(links_[0], Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds));
    if (!st.ok()) return base::Wrapf(st, "创建AMQP客户端错误: {}", st.message());
    keeper_ = std::thread([this] { Keep(); });
    return base::Status::Ok();
  }

  // The exchange named by the context wins; without one the configured exchange is used; with neither
  // the publish fails.
  base::Status Publish(const base::Context& ctx, std::span<const std::string> parts,
                       std::string_view payload) override {
    const std::string* named = ctx.Value(kExchangeKey);
    std::string_view exchange = named != nullptr && !named->empty() ? std::string_view(*named) : config_.Exchange;
    if (exchange.empty()) return base::Errorf("context exchange not found");
    std::string routing_key = AMQPRoutingKey(parts);
    const Clock::time_point deadline = Clock::now() + timeout_;

    if (closed_.load()) return base::Errorf("AMQP 连接已关闭");
    // A free connection if there is one, else the next in turn once it is free, within the deadline.
    const size_t first = next_.fetch_add(1, std::memory_order_relaxed) % kLinks;
    Link* link = nullptr;
    for (size_t i = 0; i < kLinks && link == nullptr; ++i) {
      if (links_[(first + i) % kLinks].mu.try_lock()) link = &links_[(first + i) % kLinks];
    }
    if (link == nullptr) {
      if (!links_[first].mu.try_lock_until(deadline)) return TimedOut();
      link = &links_[first];
    }
    std::lock_guard lk(link->mu, std::adopt_lock);
    if (closed_.load()) return base::Errorf("AMQP 连接已关闭");
    base::Status st = PublishOn(*link, exchange, routing_key, payload, deadline);
    if (link->conn != nullptr) amqp_maybe_release_buffers(link->conn);
    return st;
  }

  // Stops the keeper and closes the connections; a failure is logged. Idempotent; publishes afterwards
  // fail.
  void Close() {
    {
      std::lock_guard lk(stop_mu_);
      if (closed_.exchange(true)) return;
    }
    stop_cv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    for (Link& link : links_) {
      std::lock_guard lk(link.mu);  // publishes under way end by their deadline
      if (link.conn == nullptr) continue;
      amqp_rpc_reply_t reply = amqp_connection_close(link.conn, AMQP_REPLY_SUCCESS);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        Emit(log_, logger::Severity::kError, fmt::format("rabbitmq close error: {}", ReplyText(reply)));
      }
      amqp_destroy_connection(link.conn);
      link.conn = nullptr;
    }
  }

 private:
  static constexpr size_t kLinks = 4;

  base::Status TimedOut() const { return base::Errorf("AMQP 发送超时: 超过 {} 毫秒未完成", timeout_.count()); }

  // Sends one message on `link` (connecting and opening its channel first when needed) and waits for the
  // broker's confirmation. Caller holds link.mu.
  base::Status PublishOn(Link& link, std::string_view exchange, const std::string& routing_key,
                         std::string_view payload, Clock::time_point deadline) {
    if (link.conn == nullptr) {
      if (base::Status st = Connect(link, deadline); !st.ok()) return st;
    }
    timeval rpc = Remaining(deadline);
    amqp_set_rpc_timeout(link.conn, &rpc);
    if (!link.channelOpen) {
      if (base::Status st = OpenChannel(link); !st.ok()) return st;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    int rc = amqp_basic_publish(link.conn, kChannel, Bytes(exchange), Bytes(routing_key), 0, 0, &props, Bytes(payload));
    if (rc != AMQP_STATUS_OK) {
      Drop(link);
      return base::Errorf("{}", amqp_error_string2(rc));
    }
    return AwaitConfirm(link, link.nextTag++, deadline);
  }

  // Opens the link's channel in confirm mode. Caller holds link.mu.
  base::Status OpenChannel(Link& link) {
    amqp_channel_open(link.conn, kChannel);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(link.conn);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_confirm_select(link.conn, kChannel);
      reply = amqp_get_rpc_reply(link.conn);
    }
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      base::Status err = reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                                 reply.library_error == AMQP_STATUS_TIMEOUT
                             ? TimedOut()
                             : base::Errorf("{}", ReplyText(reply));
      AnswerClose(link, reply);
      return err;
    }
    link.channelOpen = true;
    link.nextTag = 1;
    return base::Status::Ok();
  }

  // Waits for the broker's answer to the publish with delivery tag `tag`: its confirmation, or the
  // channel (or connection) closed because the broker refused it. Caller holds link.mu.
  base::Status AwaitConfirm(Link& link, uint64_t tag, Clock::time_point deadline) {
    for (;;) {
      if (Clock::now() >= deadline) {
        Drop(link);  // a late confirmation must never pass for the next publish's
        return TimedOut();
      }
      timeval left = Remaining(deadline);
      amqp_frame_t frame;
      int rc = amqp_simple_wait_frame_noblock(link.conn, &frame, &left);
      if (rc == AMQP_STATUS_TIMEOUT) continue;
      if (rc != AMQP_STATUS_OK) {
        Drop(link);
        return base::Errorf("{}", amqp_error_string2(rc));
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      const amqp_method_t& m = frame.payload.method;
      switch (m.id) {
        case AMQP_BASIC_ACK_METHOD: {
          auto* ack = static_cast<amqp_basic_ack_t*>(m.decoded);
          if (frame.channel == kChannel && (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag >= tag))) {
            return base::Status::Ok();
          }
          break;
        }
        case AMQP_BASIC_NACK_METHOD:
          if (frame.channel == kChannel) return base::Errorf("the broker did not take the message (basic.nack)");
          break;
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* close = static_cast<amqp_channel_close_t*>(m.decoded);
          std::string text = CloseText(close->reply_code, close->reply_text);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(link.conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          if (frame.channel == kChannel) {
            link.channelOpen = false;
            return base::Errorf("{}", text);
          }
          break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* close = static_cast<amqp_connection_close_t*>(m.decoded);
          std::string text = CloseText(close->reply_code, close->reply_text);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(link.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          Drop(link);
          return base::Errorf("{}", text);
        }
        default:
          break;
      }
    }
  }

  // Connects and logs in `link` within `deadline`. Caller holds link.mu (or owns the link alone).
  base::Status Connect(Link& link, Clock::time_point deadline) {
    // Host, credentials and virtual host go to the client as they stand (no address text to parse), so
    // user names and passwords may hold any character, '@', ':', '/', '%' and non-ASCII included.
    const char* vhost = config_.VHost.empty() ? kDefaultVHost : config_.VHost.c_str();
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr) {
      amqp_destroy_connection(conn);
      return base::Errorf("creating the TCP socket failed");
    }
    timeval timeout = Remaining(deadline);
    int rc = amqp_socket_open_noblock(socket, config_.Host.c_str(), config_.Port, &timeout);
    if (rc != AMQP_STATUS_OK) {
      amqp_destroy_connection(conn);
      return base::Errorf("dial tcp {}:{}: {}", config_.Host, config_.Port, amqp_error_string2(rc));
    }
    timeout = Remaining(deadline);
    amqp_set_handshake_timeout(conn, &timeout);
    amqp_set_rpc_timeout(conn, &timeout);
    amqp_rpc_reply_t reply = amqp_login(conn, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                        AMQP_SASL_METHOD_PLAIN, config_.Username.c_str(), config_.Password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      std::string text = ReplyText(reply);
      amqp_destroy_connection(conn);
      return base::Errorf("{}", text);
    }
    link.conn = conn;
    link.channelOpen = false;
    return base::Status::Ok();
  }

  // Forgets a connection in an unknown state (a timed-out round trip, a failed socket): it is not closed
  // politely, only released, and made again by the next publish on the link.
  static void Drop(Link& link) {
    if (link.conn != nullptr) amqp_destroy_connection(link.conn);
    link.conn = nullptr;
    link.channelOpen = false;
  }

  // After the broker closed the channel or the connection in a reply, acknowledge it as the protocol
  // requires; a connection that failed otherwise is dropped.
  static void AnswerClose(Link& link, const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      Drop(link);
      return;
    }
    if (reply.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return;
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(link.conn, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      link.channelOpen = false;
    } else if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(link.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Drop(link);
    }
  }

  // While a connection is idle, reads what the broker sent (heartbeats are answered inside the library)
  // and sends heartbeats when due, so it stays open.
  void Keep() {
    std::unique_lock stop(stop_mu_);
    while (!closed_.load()) {
      stop_cv_.wait_for(stop, kKeeperPeriod, [this] { return closed_.load(); });
      if (closed_.load()) break;
      for (Link& link : links_) {
        std::unique_lock lk(link.mu, std::try_to_lock);
        if (!lk.owns_lock() || link.conn == nullptr) continue;  // in use: its publish serves it
        amqp_frame_t frame;
        timeval zero{0, 0};
        int rc;
        while ((rc = amqp_simple_wait_frame_noblock(link.conn, &frame, &zero)) == AMQP_STATUS_OK) {
          if (frame.frame_type != AMQP_FRAME_METHOD) continue;
          if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t ok{};
            amqp_send_method(link.conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            link.channelOpen = false;
          } else if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t ok{};
            amqp_send_method(link.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            break;
          }
        }
        if (rc != AMQP_STATUS_OK && rc != AMQP_STATUS_TIMEOUT) {
          Drop(link);  // the broker went away: the next publish connects again
        } else {
          amqp_maybe_release_buffers(link.conn);
        }
      }
    }
  }

  const RabbitMQConfig config_;
  const std::chrono::milliseconds timeout_;  // every publish ends within it
  const LogSink log_;
  Link links_[kLinks];
  std::atomic<size_t> next_{0};  // the link a publish tries first
  std::atomic<bool> closed_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::thread keeper_;
};

}  // namespace

base::Result<Transport> NewRabbit(const RabbitMQConfig& config, std::chrono::milliseconds timeout, LogSink log) {
  auto r = std::make_shared<RabbitMQ>(config, timeout, std::move(log));
  base::Status st = r->Open();
  if (!st.ok()) return st;
  return Transport{r, [r] { r->Close(); }};
}

}  // namespace mq
