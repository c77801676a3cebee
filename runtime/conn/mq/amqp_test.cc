#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/mq/test_support.h"
#include "runtime/conn/mq/transports.h"

namespace mq {
namespace {

using testing::kPublishTimeout;
using testing::LogRecorder;

struct Delivered {
  std::string exchange;
  std::string routing_key;
  std::string content_type;
  int delivery_mode = 0;
  std::string body;
};

std::string Str(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

// A plain client of the broker that declares exchanges and queues and reads messages back.
class Admin {
 public:
  explicit Admin(const RabbitMQConfig& c) {
    conn_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    ok_ = amqp_socket_open(s, c.Host.c_str(), c.Port) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, c.Username.c_str(),
                     c.Password.c_str()).reply_type == AMQP_RESPONSE_NORMAL &&
          amqp_channel_open(conn_, 1) != nullptr;
  }
  ~Admin() {
    for (const auto& e : exchanges_) amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(e.c_str()), 0);
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // Declares a topic exchange and an exclusive queue bound to it for every routing key; returns the queue.
  std::string ExchangeWithQueue(const std::string& exchange) {
    Exchange(exchange);
    return BoundQueue(exchange, "#", amqp_empty_table);
  }

  // Declares a topic exchange, deleted with this client.
  void Exchange(const std::string& exchange) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 0, 0, 0,
                          amqp_empty_table);
    exchanges_.push_back(exchange);
  }

  // Declares an exclusive queue with `args`, bound to `exchange` with `key`; returns the queue.
  std::string BoundQueue(const std::string& exchange, const std::string& key, amqp_table_t args) {
    amqp_queue_declare_ok_t* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, args);
    if (q == nullptr) return "";
    std::string queue = Str(q->queue);
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return queue;
  }

  // A queue bound to `exchange` with `key` that refuses every message it is given (the broker nacks it).
  std::string RefusingQueue(const std::string& exchange, const std::string& key) {
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("x-max-length");
    entries[0].value.kind = AMQP_FIELD_KIND_I32;
    entries[0].value.value.i32 = 0;
    entries[1].key = amqp_cstring_bytes("x-overflow");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    return BoundQueue(exchange, key, amqp_table_t{2, entries});
  }

  // The next message of `queue`, if one is there.
  std::optional<Delivered> Get(const std::string& queue) {
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    Delivered d;
    d.exchange = Str(ok->exchange);
    d.routing_key = Str(ok->routing_key);
    amqp_message_t m;
    if (amqp_read_message(conn_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.content_type = Str(m.properties.content_type);
    if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.delivery_mode = m.properties.delivery_mode;
    d.body = Str(m.body);
    amqp_destroy_message(&m);
    amqp_maybe_release_buffers(conn_);
    return d;
  }

  // Waits for `n` messages of `queue`.
  std::vector<Delivered> GetN(const std::string& queue, size_t n) {
    std::vector<Delivered> out;
    testing::WaitUntil([&] {
      while (auto d = Get(queue)) out.push_back(*d);
      return out.size() >= n;
    });
    return out;
  }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
  std::vector<std::string> exchanges_;
};

// Runs publish(i, j) for j < each on each of `threads` threads at once; what each returned (the error
// text, empty when sent), by thread and in order.
std::vector<std::vector<std::string>> PublishOnThreads(int threads, int each,
                                                       const std::function<std::string(int, int)>& publish) {
  std::vector<std::vector<std::string>> got(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      for (int j = 0; j < each; ++j) got[i].push_back(publish(i, j));
    });
  }
  for (auto& th : running) th.join();
  return got;
}

class AMQPTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(admin_.ok()); }

  std::shared_ptr<MQ> Connect(const std::string& exchange) {
    RabbitMQConfig c = config_;
    c.Exchange = exchange;
    auto t = NewRabbit(c, kPublishTimeout, log_.Sink());
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t.has_value() ? t->mq : nullptr;
  }

  static base::Context To(const std::string& exchange) { return WithExchange(base::Context(), exchange); }

  // A transport publishing to a new exchange with a queue, through `broker` (a relay the test can cut).
  base::Result<Transport> ThroughRelay(const testing::StallingProxy& broker, std::chrono::milliseconds timeout,
                                       Delivery delivery = Delivery::kAtMostOnce) {
    RabbitMQConfig c = config_;
    c.Port = broker.port();
    c.Exchange = testing::UniqueName("ex");
    admin_.ExchangeWithQueue(c.Exchange);
    return NewRabbit(c, timeout, log_.Sink(), delivery);
  }

  RabbitMQConfig config_ = testing::SharedRabbitConfig();
  Admin admin_{config_};
  LogRecorder log_;
};

TEST_F(AMQPTest, PublishToTheConfiguredExchangeArrivesOnABoundQueue) {
  std::string exchange = testing::UniqueName("ex");
  std::string queue = admin_.ExchangeWithQueue(exchange);
  auto t = Connect(exchange);
  ASSERT_TRUE(t);

  const std::string payload("{\"值\":1}\x00\xff", 11);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"data", "p1", "t1", "d1"}, "data.p1.t1.d1"},
      {{"warn"}, "warn"},
      {{"data", "", "d1"}, "data..d1"},
  };
  for (const auto& [parts, key] : cases) ASSERT_TRUE(t->Publish(base::Context(), parts, payload).ok()) << key;
  std::vector<Delivered> got = admin_.GetN(queue, cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    EXPECT_EQ(got[i].exchange, exchange);
    EXPECT_EQ(got[i].routing_key, cases[i].second);
    EXPECT_EQ(got[i].content_type, "text/plain");
    EXPECT_EQ(got[i].delivery_mode, 1);
    EXPECT_EQ(got[i].body, payload);
  }
}

TEST_F(AMQPTest, AnExchangeNamedByTheContextWinsOverTheConfiguredOne) {
  std::string configured = testing::UniqueName("ex");
  std::string named = testing::UniqueName("ex");
  std::string configured_queue = admin_.ExchangeWithQueue(configured);
  std::string named_queue = admin_.ExchangeWithQueue(named);
  auto t = Connect(configured);
  ASSERT_TRUE(t);

  ASSERT_TRUE(t->Publish(To(named), {{"data", "p1"}}, "to-named").ok());
  std::vector<Delivered> got = admin_.GetN(named_queue, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "to-named");
  // The publish was routed before it returned (the broker confirms it after routing it).
  EXPECT_FALSE(admin_.Get(configured_queue).has_value());
}

// No exchange from the context or the settings: the publish fails before touching the connection, which
// stays usable.
TEST_F(AMQPTest, WithNoExchangeAnywhereAPublishFailsAndTheConnectionStaysUsable) {
  std::string exchange = testing::UniqueName("ex");
  std::string queue = admin_.ExchangeWithQueue(exchange);
  auto t = Connect("");
  ASSERT_TRUE(t);

  EXPECT_EQ(t->Publish(base::Context(), {{"data", "p1"}}, "x").message(), "context exchange not found");
  EXPECT_EQ(t->Publish(To(""), {{"data", "p1"}}, "x").message(), "context exchange not found");
  ASSERT_TRUE(t->Publish(To(exchange), {{"data", "p1"}}, "after").ok());
  std::vector<Delivered> got = admin_.GetN(queue, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "after");
}

// The broker closes the channel of a publish to an exchange that does not exist; the publish reports
// it, and later publishes on the same connection (channel numbers and all) still work.
TEST_F(AMQPTest, APublishTheBrokerRefusesReturnsItsReasonAndLeavesTheConnectionClean) {
  std::string missing = testing::UniqueName("missing");
  std::string exchange = testing::UniqueName("ex");
  std::string queue = admin_.ExchangeWithQueue(exchange);
  auto t = Connect(missing);
  ASSERT_TRUE(t);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    base::Status st = t->Publish(base::Context(), {{"data"}}, "lost");
    EXPECT_EQ(st.message(),
              fmt::format("Exception (404) Reason: \"NOT_FOUND - no exchange '{}' in vhost '/'\"", missing));
    ASSERT_TRUE(t->Publish(To(exchange), {{"data"}}, std::to_string(i)).ok());
  }
  std::vector<Delivered> got = admin_.GetN(queue, 3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].body, std::to_string(i));
}

// Messages around and above the negotiated frame size (131,072 bytes) leave in several body frames and
// arrive whole; a routing key longer than the protocol carries fails its own publish only.
TEST_F(AMQPTest, LargeMessagesArriveWholeAndAnOverlongRoutingKeyFailsAlone) {
  std::string exchange = testing::UniqueName("ex");
  std::string queue = admin_.ExchangeWithQueue(exchange);
  auto t = Connect(exchange);
  ASSERT_TRUE(t);

  std::vector<std::string> payloads;
  for (size_t size : {size_t{0}, size_t{131064}, size_t{131065}, size_t{300000}}) {
    std::string p(size, '\0');
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i % 251);
    payloads.push_back(std::move(p));
  }
  for (const std::string& p : payloads) ASSERT_TRUE(t->Publish(base::Context(), {{"data"}}, p).ok()) << p.size();
  EXPECT_EQ(t->Publish(base::Context(), {{std::string(256, 'k')}}, "x").message(),
            amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA));
  ASSERT_TRUE(t->Publish(base::Context(), {{"data"}}, "after").ok());

  std::vector<Delivered> got = admin_.GetN(queue, payloads.size() + 1);
  ASSERT_EQ(got.size(), payloads.size() + 1);
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_TRUE(got[i].body == payloads[i]) << payloads[i].size();
  EXPECT_EQ(got.back().body, "after");
}

TEST_F(AMQPTest, ConcurrentPublishesAllArrive) {
  std::string exchange = testing::UniqueName("ex");
  std::string queue = admin_.ExchangeWithQueue(exchange);
  auto t = Connect(exchange);
  ASSERT_TRUE(t);
  constexpr int kThreads = 4, kEach = 25;
  const auto got = PublishOnThreads(kThreads, kEach, [&](int i, int j) {
    return t->Publish(base::Context(), {{"data", std::to_string(i)}}, std::to_string(j)).message();
  });
  int failures = 0;
  for (const auto& results : got) {
    for (const std::string& error : results) failures += error.empty() ? 0 : 1;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(admin_.GetN(queue, kThreads * kEach).size(), static_cast<size_t>(kThreads * kEach));
}

// A broker that hangs with its connections open: every publisher, those waiting for a connection
// included, gets the timeout error within the publish timeout instead of hanging; and the transport
// works again once a broker answers.
TEST_F(AMQPTest, PublishesToAHangingBrokerFailWithinTheTimeout) {
  std::string exchange = testing::UniqueName("ex");
  std::string queue = admin_.ExchangeWithQueue(exchange);
  testing::StallingProxy proxy(config_.Host, config_.Port);
  RabbitMQConfig c = config_;
  c.Port = proxy.port();
  c.Exchange = exchange;
  auto t = NewRabbit(c, std::chrono::milliseconds(500), log_.Sink());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, "before").ok());
  proxy.Stall();
  constexpr int kThreads = 8;
  std::vector<std::string> errors(kThreads);
  std::vector<std::chrono::steady_clock::duration> took(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      errors[i] = t->mq->Publish(base::Context(), {{"data"}}, "lost").message();
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    // Connections not yet made fail to connect through the hanging relay instead (within the deadline).
    EXPECT_TRUE(errors[i] == "AMQP 发送超时: 超过 500 毫秒未完成" || errors[i].starts_with("operation timed out") ||
                errors[i].starts_with("dial tcp") || errors[i].find("timed out") != std::string::npos)
        << errors[i];
    EXPECT_LT(took[i], std::chrono::seconds(3));
  }
  t->cleanup();

  // The same transport made against the broker itself publishes as before.
  auto direct = Connect(exchange);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->Publish(base::Context(), {{"data"}}, "after").ok());
  std::vector<Delivered> got = admin_.GetN(queue, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "before");
  EXPECT_EQ(got[1].body, "after");
}

// Many publishes in flight on the same connections at once, to destinations with different fates: each
// publish gets its own answer (the broker's refusal of one message fails that publish only), and every
// message reported sent arrives.
TEST_F(AMQPTest, ConcurrentPublishesEachGetTheirOwnAnswer) {
  std::string exchange = testing::UniqueName("ex");
  admin_.Exchange(exchange);
  std::string queue = admin_.BoundQueue(exchange, "ok.#", amqp_empty_table);
  ASSERT_FALSE(admin_.RefusingQueue(exchange, "full.#").empty());
  auto t = Connect(exchange);
  ASSERT_TRUE(t);

  struct Case {
    std::string first_part;  // the routing key's first word picks the destination
    std::string error;       // the answer every publish to it gets; empty: sent
  };
  const std::vector<Case> cases = {
      {"ok", ""},
      {"full", "the broker did not take the message (basic.nack)"},  // a queue refused it
      {"unbound", ""},  // routed nowhere, not mandatory: the broker takes it
  };
  constexpr int kThreads = 8, kEach = 60;
  const auto got = PublishOnThreads(kThreads, kEach, [&](int i, int j) {
    const Case& c = cases[(i + j) % cases.size()];
    return t->Publish(base::Context(), {{c.first_part, std::to_string(i)}}, fmt::format("{}-{}", i, j)).message();
  });

  std::multiset<std::string> sent;
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kEach; ++j) {
      const Case& c = cases[(i + j) % cases.size()];
      EXPECT_EQ(got[i][j], c.error) << c.first_part << " " << i << "-" << j;
      if (c.first_part != "ok") continue;
      sent.insert(fmt::format("{}-{}", i, j));
    }
  }
  std::multiset<std::string> arrived;
  for (const Delivered& d : admin_.GetN(queue, sent.size())) arrived.insert(d.body);
  EXPECT_EQ(arrived, sent);
  EXPECT_FALSE(admin_.Get(queue).has_value());
}

// The broker closes the channel when a publish names a missing exchange, dropping the publishes in flight
// behind it: that publish reports the broker's reason, every publish caught with it fails with the same
// reason, every other one succeeds and arrives, and the channel is opened again for the next ones.
TEST_F(AMQPTest, AChannelClosedUnderPublishesInFlightFailsThemAndReopens) {
  std::string missing = testing::UniqueName("missing");
  std::string exchange = testing::UniqueName("ex");
  std::string queue = admin_.ExchangeWithQueue(exchange);
  auto t = Connect(exchange);
  ASSERT_TRUE(t);
  const std::string reason = fmt::format("Exception (404) Reason: \"NOT_FOUND - no exchange '{}' in vhost '/'\"", missing);

  constexpr int kThreads = 6, kEach = 60;
  const auto got = PublishOnThreads(kThreads, kEach, [&](int i, int j) {
    // Thread 0 sends every fifth publish of its own to the missing exchange.
    base::Context ctx = i == 0 && j % 5 == 0 ? To(missing) : base::Context();
    return t->Publish(ctx, {{"data"}}, fmt::format("{}-{}", i, j)).message();
  });

  std::set<std::string> sent;
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kEach; ++j) {
      SCOPED_TRACE(fmt::format("{}-{}", i, j));
      if (i == 0 && j % 5 == 0) {
        EXPECT_EQ(got[i][j], reason);
      } else if (got[i][j].empty()) {
        sent.insert(fmt::format("{}-{}", i, j));
      } else {
        EXPECT_EQ(got[i][j], reason);
      }
    }
  }
  EXPECT_GT(sent.size(), 0u);
  // Every message reported sent arrived; a failed one may have arrived too (the broker may have routed
  // it before the close without confirming it), so only what arrived is checked against what was sent.
  std::set<std::string> arrived;
  testing::WaitUntil([&] {
    while (auto d = admin_.Get(queue)) arrived.insert(d->body);
    return std::includes(arrived.begin(), arrived.end(), sent.begin(), sent.end());
  });
  for (const std::string& body : sent) EXPECT_TRUE(arrived.contains(body)) << body;
  ASSERT_TRUE(t->Publish(base::Context(), {{"data"}}, "after").ok());
  ASSERT_TRUE(t->Publish(base::Context(), {{"data"}}, "after").ok());
}

// The broker goes away (its connections closed, nothing listening) while publishes are in flight: every
// publish returns an error, promptly and within its timeout, and none hangs.
TEST_F(AMQPTest, PublishesInFlightWhenTheBrokerDiesAllFailPromptly) {
  std::optional<testing::StallingProxy> broker(std::in_place, config_.Host, config_.Port);
  constexpr auto kTimeout = std::chrono::seconds(10);
  auto t = ThroughRelay(*broker, kTimeout);
  ASSERT_TRUE(t.has_value()) << t.error().message();

  constexpr int kThreads = 8;
  std::atomic<int> sent{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::chrono::steady_clock::duration> took(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {  // until the first failure
        const auto start = std::chrono::steady_clock::now();
        base::Status st = t->mq->Publish(base::Context(), {{"data"}}, "x");
        took[i] = std::chrono::steady_clock::now() - start;
        if (!st.ok()) {
          errors[i] = st.message();
          return;
        }
        ++sent;
      }
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return sent.load() >= 200; }));
  broker.reset();
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errors[i].empty());
    EXPECT_NE(errors[i], "AMQP 发送超时: 超过 10000 毫秒未完成");  // told at once, not by the deadline
    EXPECT_LT(took[i], kTimeout);
  }
  t->cleanup();
}

// The broker drops the connection and then refuses every new one: the next publish waits for a connect,
// and once that fails reconnection backs off (100 ms doubling), publishes in between failing at once with
// the last connect's error instead of each making a connect of its own. When the broker takes
// connections again, a publish after the back-off makes a new connection and is delivered.
TEST_F(AMQPTest, ABrokenConnectionIsMadeAgainWithBackOffBetweenFailedConnects) {
  testing::StallingProxy broker(config_.Host, config_.Port);
  auto t = ThroughRelay(broker, kPublishTimeout);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, "before").ok());
  const int connects = broker.accepted();

  broker.Cut();
  std::vector<std::string> errors;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    base::Status st = t->mq->Publish(base::Context(), {{"data"}}, "lost");
    ASSERT_FALSE(st.ok());
    errors.push_back(st.message());
  }
  // In 1.5 s: the connect right after the loss and those after 100, 200, 400 and 800 ms of back-off.
  const int attempts = broker.accepted() - connects;
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 6);
  EXPECT_GT(errors.size(), static_cast<size_t>(10 * attempts));
  // Apart from the publishes caught by the loss itself, each failed with a failed connect's error.
  const std::string& last = errors.back();
  EXPECT_GT(std::count(errors.begin(), errors.end(), last), static_cast<std::ptrdiff_t>(errors.size() / 2)) << last;

  broker.Restore();
  EXPECT_TRUE(testing::WaitUntil([&] { return t->mq->Publish(base::Context(), {{"data"}}, "after").ok(); },
                                 std::chrono::seconds(15)));
  t->cleanup();
}

// The transport's clean-up ends within mq.timeout whatever holds the connection: a connect under way
// to a broker that does not answer (broken off at once: the publish waiting for it is told the transport
// closed), a broker that stopped answering, a send stuck on a full socket. Every publish is told once.
TEST_F(AMQPTest, CleanupEndsWithinThePublishTimeout) {
  constexpr auto kTimeout = std::chrono::seconds(3);
  struct Case {
    std::string name;
    std::function<void(testing::StallingProxy&, MQ&, testing::Outcomes&)> hold;
    std::string error;  // what the publishes are told; empty: any failure
  };
  const std::vector<Case> cases = {
      {"a connect under way",
       [](testing::StallingProxy& broker, MQ& mq, testing::Outcomes& done) {
         broker.Stall();  // new connections are taken and never answered
         broker.Cut();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the connection's loss is seen
         broker.Restore();
         mq.PublishAsync(base::Context(), {{"data"}}, "x", done.Next());
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the keeper's connect hangs
       },
       "AMQP 连接已关闭"},
      {"a broker that stopped answering",
       [](testing::StallingProxy& broker, MQ& mq, testing::Outcomes& done) {
         broker.Stall();
         mq.PublishAsync(base::Context(), {{"data"}}, "x", done.Next());
       },
       "AMQP 连接已关闭"},
      {"a send stuck on a full socket",
       [](testing::StallingProxy& broker, MQ& mq, testing::Outcomes& done) {
         broker.Stall();
         const std::string big(16 << 20, 'x');
         for (int i = 0; i < 4; ++i) mq.PublishAsync(base::Context(), {{"data"}}, big, done.Next());
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StallingProxy broker(config_.Host, config_.Port);
    auto t = ThroughRelay(broker, kTimeout, Delivery::kAtLeastOnce);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    ASSERT_TRUE(t->mq->Publish(base::Context(), {{"data"}}, "before").ok());
    testing::Outcomes done;
    c.hold(broker, *t->mq, done);
    const auto start = std::chrono::steady_clock::now();
    t->cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout + std::chrono::milliseconds(500));
    ASSERT_TRUE(done.WaitAll(std::chrono::seconds(1)));
    EXPECT_EQ(done.ok(), 0u);
    EXPECT_EQ(done.toldTwice(), 0u);
    if (c.error.empty()) continue;
    for (const std::string& e : done.errors()) EXPECT_EQ(e, c.error);
  }
}

// At least once: messages are persistent, each publish completes once the broker has taken it, and a
// message the broker cannot route to any queue fails instead of vanishing.
TEST_F(AMQPTest, AtLeastOnceMessagesArePersistentAndAnUnroutableOneFails) {
  std::string exchange = testing::UniqueName("ex");
  admin_.Exchange(exchange);
  std::string queue = admin_.BoundQueue(exchange, "data.#", amqp_empty_table);
  RabbitMQConfig c = config_;
  c.Exchange = exchange;
  auto t = NewRabbit(c, kPublishTimeout, log_.Sink(), Delivery::kAtLeastOnce);
  ASSERT_TRUE(t.has_value()) << t.error().message();

  testing::Outcomes done;
  const std::vector<std::vector<std::string>> parts = {{"data", "a"}, {"nowhere"}, {"data", "b"}, {"nowhere"}};
  for (const auto& p : parts) t->mq->PublishAsync(base::Context(), p, p.back(), done.Next());
  ASSERT_TRUE(done.WaitAll(testing::kWait));
  EXPECT_EQ(done.ok(), 2u);
  std::vector<std::string> errors = done.errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) EXPECT_NE(e.find("basic.return"), std::string::npos) << e;
  EXPECT_EQ(done.toldTwice(), 0u);
  std::vector<Delivered> arrived = admin_.GetN(queue, 2);
  ASSERT_EQ(arrived.size(), 2u);
  for (const Delivered& d : arrived) EXPECT_EQ(d.delivery_mode, 2);
  t->cleanup();
}

// Every asynchronous publish completes exactly once, whatever ends the connection under it: the
// transport's close, or the broker going away.
TEST_F(AMQPTest, EveryAsynchronousPublishCompletesOnceWhenTheConnectionEndsUnderIt) {
  for (const bool brokerDies : {false, true}) {
    SCOPED_TRACE(brokerDies ? "the broker goes away" : "the transport closes");
    std::optional<testing::StallingProxy> broker(std::in_place, config_.Host, config_.Port);
    auto t = ThroughRelay(*broker, std::chrono::seconds(10), Delivery::kAtLeastOnce);
    ASSERT_TRUE(t.has_value()) << t.error().message();

    testing::Outcomes done;
    constexpr int kPublishes = 5000;
    std::thread publisher([&] {
      for (int i = 0; i < kPublishes; ++i) t->mq->PublishAsync(base::Context(), {{"data"}}, "x", done.Next());
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return done.ok() >= 100; }));
    if (brokerDies) {
      broker.reset();
    } else {
      t->cleanup();
    }
    publisher.join();
    ASSERT_TRUE(done.WaitAll(std::chrono::seconds(10) + std::chrono::seconds(5)));
    EXPECT_EQ(done.toldTwice(), 0u);
    EXPECT_GT(done.ok(), 0u);
    t->cleanup();
  }
}

TEST_F(AMQPTest, CleanupClosesTheConnection) {
  Transport t;
  {
    RabbitMQConfig c = config_;
    c.Exchange = testing::UniqueName("ex");
    auto r = NewRabbit(c, kPublishTimeout, log_.Sink());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    t = *r;
  }
  t.cleanup();
  EXPECT_EQ(t.mq->Publish(base::Context(), {{"data"}}, "x").message(), "AMQP 连接已关闭");
  t.cleanup();
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(AMQPTest, CreationFailuresNameTheCauseButNeverThePassword) {
  struct Case {
    std::string name;
    RabbitMQConfig config;
    std::string error;
  };
  int port = testing::FreeLowPort();
  std::vector<Case> cases(3, Case{"", config_, ""});
  cases[0].name = "wrong password";
  cases[0].config.Password = "wrong-s3cret";
  cases[0].error =
      "创建AMQP客户端错误: Exception (403) Reason: \"ACCESS_REFUSED - Login was refused using authentication "
      "mechanism PLAIN. For details see the broker logfile.\"";
  cases[1].name = "unknown virtual host";
  cases[1].config.VHost = "no-such-vhost";
  cases[1].error = "创建AMQP客户端错误: Exception (530) Reason: \"NOT_ALLOWED - vhost no-such-vhost not found\"";
  cases[2].name = "nothing listening";
  cases[2].config.Port = port;
  cases[2].error = fmt::format("创建AMQP客户端错误: dial tcp {}:{}: a socket error occurred", config_.Host, port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewMQ(Settings{.Type = "rabbit", .Rabbit = c.config}, log_.Sink());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.error);
    EXPECT_EQ(t.error().message().find(c.config.Password), std::string::npos);
  }
}

// Over the broker's TLS listener (the test CA's certificate for 127.0.0.1), in both modes: many
// publishes, one larger than a frame, arrive in order with their properties; an overlong routing key fails
// alone.
TEST_F(AMQPTest, PublishesArriveOverTLS) {
  for (Delivery mode : {Delivery::kAtMostOnce, Delivery::kAtLeastOnce}) {
    SCOPED_TRACE(DeliveryName(mode));
    RabbitMQConfig c = config_;
    c.Port = std::atoi(testing::RequireEnv("GBT_TEST_AMQP_TLS_PORT").c_str());
    c.TLS = {.Enable = true, .CAFile = testing::RequireEnv("GBT_TEST_CERTS") + "/ca.pem"};
    c.Exchange = testing::UniqueName("ex");
    std::string queue = admin_.ExchangeWithQueue(c.Exchange);
    auto t = NewRabbit(c, kPublishTimeout, log_.Sink(), mode);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    constexpr int kCount = 200;
    testing::Outcomes outcomes;
    std::vector<std::string> sent;
    for (int i = 0; i < kCount; ++i) {
      sent.push_back(std::to_string(i) + std::string(i == 0 ? 300'000 : 100, 'x'));
      t->mq->PublishAsync(base::Context(), {{"data", std::to_string(i)}}, sent.back(), outcomes.Next());
    }
    testing::Outcomes overlong;
    t->mq->PublishAsync(base::Context(), {{std::string(300, 'k')}}, "x", overlong.Next());
    ASSERT_TRUE(outcomes.WaitAll());
    ASSERT_TRUE(overlong.WaitAll());
    EXPECT_EQ(outcomes.ok(), size_t{kCount}) << ::testing::PrintToString(outcomes.errors());
    EXPECT_EQ(overlong.errors(), std::vector<std::string>{amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA)});
    std::vector<Delivered> got = admin_.GetN(queue, kCount);
    ASSERT_EQ(got.size(), size_t{kCount});
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(got[i].routing_key, "data." + std::to_string(i));
      EXPECT_EQ(got[i].body, sent[i]);
      EXPECT_EQ(got[i].delivery_mode, mode == Delivery::kAtLeastOnce ? 2 : 1);
    }
    t->cleanup();
  }
}

// A server certificate the settings do not trust, a host it does not name, or a port without TLS fails
// the transport's creation with the reason; the password is never shown.
TEST_F(AMQPTest, RefusedTLSHandshakesFailCreationWithTheReason) {
  const std::string certs = testing::RequireEnv("GBT_TEST_CERTS");
  const int tlsPort = std::atoi(testing::RequireEnv("GBT_TEST_AMQP_TLS_PORT").c_str());
  struct Case {
    std::string name, host, caFile;
    int port;
    std::string error;  // the message starts with it
  };
  const std::string failure = "创建AMQP客户端错误: TLS握手失败: 链路=mq.rabbit,地址=";
  const Case cases[] = {
      {"a server certificate from another CA", "127.0.0.1", certs + "/other-ca.pem", tlsPort,
       fmt::format("{}127.0.0.1:{}. certificate verify failed", failure, tlsPort)},
      {"a host name the certificate does not carry", "localhost", certs + "/ca.pem", tlsPort,
       fmt::format("{}localhost:{}. certificate verify failed: hostname mismatch", failure, tlsPort)},
      {"TLS against the plain listener", "127.0.0.1", certs + "/ca.pem", config_.Port,
       fmt::format("{}127.0.0.1:{}. ", failure, config_.Port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RabbitMQConfig r = config_;
    r.Host = c.host;
    r.Port = c.port;
    r.TLS = {.Enable = true, .CAFile = c.caFile};
    auto t = NewRabbit(r, std::chrono::seconds(5), log_.Sink());
    ASSERT_FALSE(t.has_value());
    const std::string& message = t.error().message();
    EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
    EXPECT_GT(message.size(), message.rfind(". ") + 2) << "no reason given: " << message;
    EXPECT_EQ(message.find(r.Password), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace mq
