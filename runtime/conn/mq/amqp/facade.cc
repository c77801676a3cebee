// NewRabbit: the AMQP 0-9-1 transport, the MQ facade over one Connection (connection.h).
//
// A publish names its exchange, takes a ticket (ticket.h) and hands it to the current connection, which
// answers it within its deadline; publishers never wait here. When the connection has broken, the next
// publish waits for the keeper thread to make a new one (within that publish's deadline), and so do the
// publishes that come while it connects. A connect that fails starts a back-off, 100 ms doubling to
// 10 s, during which publishes fail at once with that connect's error instead of each waiting for a
// connect of its own; the first publish after the back-off waits for the next attempt. The keeper also
// breaks a connection whose send has been stuck past its deadline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runtime/conn/mq/amqp/connection.h"
#include "runtime/conn/mq/amqp/ticket.h"
#include "runtime/conn/mq/topic.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

namespace {

using amqp::Clock;
using amqp::Connection;
using amqp::Ticket;

constexpr int kConnectTimeoutSeconds = 20;
// How often the keeper looks for sends stuck past their deadline.
constexpr auto kKeeperPeriod = std::chrono::milliseconds(200);
// The pause after a failed connect, doubled after each further one up to the longest.
constexpr auto kBackoffFirst = std::chrono::milliseconds(100);
constexpr auto kBackoffMax = std::chrono::milliseconds(10'000);

class RabbitMQ : public MQ {
 public:
  RabbitMQ(const RabbitMQConfig& config, std::chrono::milliseconds timeout, LogSink log, Delivery delivery)
      : config_(config),
        timeout_(std::max(timeout, std::chrono::milliseconds(1))),
        log_(std::move(log)),
        atLeastOnce_(delivery == Delivery::kAtLeastOnce) {}
  ~RabbitMQ() override {
    Close();
    if (keeper_.joinable()) keeper_.join();  // when Close could not wait for it
  }

  // Connects and logs in; the error carries the client's text, never the password.
  base::Status Open() {
    auto conn = std::make_shared<Connection>(config_, timeout_, atLeastOnce_);
    if (base::Status st = conn->Open(Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds)); !st.ok()) {
      return base::Wrapf(st, "创建AMQP客户端错误: {}", st.message());
    }
    link_.conn = std::move(conn);
    keeper_ = std::thread([this] { RunKeeper(); });
    return base::Status::Ok();
  }

  // The exchange named by the context wins; without one the configured exchange is used; with neither
  // the publish fails. Without a connection the publish waits for the keeper's connect (within its
  // deadline), or fails at once during a back-off; it never waits here.
  void PublishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                    Completion* done) override {
    const std::string* named = ctx.Value(kExchangeKey);
    std::string_view exchange = named != nullptr && !named->empty() ? std::string_view(*named) : config_.Exchange;
    if (exchange.empty()) {
      done->Done({base::Errorf("context exchange not found")});
      return;
    }
    auto t = std::make_shared<Ticket>();
    t->exchange = exchange;
    t->routingKey = AMQPRoutingKey(parts);
    t->payload = payload;
    t->deadline = Clock::now() + timeout_;
    t->done = done;
    t->urgent = Urgent(ctx);

    std::shared_ptr<Connection> conn;
    std::optional<base::Status> refused;
    {
      // Close sets closed_ before it takes the waiting publishes under this lock: none is left behind.
      std::lock_guard lk(link_.mu);
      if (closed_.load()) {
        refused = amqp::Closed();
      } else if (link_.conn && !link_.conn->broken()) {
        conn = link_.conn;
      } else if (Clock::now() < link_.retryAt) {
        refused = link_.lastError;
      } else {
        link_.waiting.push_back(t);
      }
    }
    if (refused) {
      amqp::Answer(*t, std::move(*refused));
    } else if (conn) {
      conn->Submit(std::move(t));
    } else {
      WakeKeeper();
    }
  }

  // Stops the keeper and closes the connection, all within mq.timeout: a connect under way is broken
  // off, publishes still waiting get their answers if the broker sends them before it closes, else fail.
  // A close failure is logged. Idempotent; publishes afterwards fail at once.
  void Close() {
    const Clock::time_point deadline = Clock::now() + timeout_;
    {
      std::lock_guard lk(stop_mu_);
      if (closed_.exchange(true)) return;
    }
    stop_cv_.notify_all();
    std::shared_ptr<Connection> conn;
    std::deque<std::shared_ptr<Ticket>> waiting;
    {
      std::lock_guard lk(link_.mu);
      if (link_.dialing) link_.dialing->Abort();
      conn = std::move(link_.conn);
      waiting.swap(link_.waiting);
    }
    for (auto& t : waiting) amqp::Answer(*t, amqp::Closed());
    {
      // The keeper ends at once unless a host name lookup holds it; then the destructor joins it.
      std::unique_lock lk(stop_mu_);
      if (keeper_.joinable() && stop_cv_.wait_until(lk, deadline, [this] { return keeperDone_; })) {
        lk.unlock();
        keeper_.join();
      }
    }
    if (conn) conn->Close(deadline, log_);
  }

 private:
  // The connection publishes use, the one being made, and the publishes waiting for it.
  struct Link {
    std::mutex mu;
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Connection> dialing;  // while the keeper connects: Close breaks the connect off
    std::deque<std::shared_ptr<Ticket>> waiting;  // in the order published
    // After a failed connect: until retryAt publishes fail at once with lastError; backoff is the pause
    // after the next failure.
    Clock::time_point retryAt;
    base::Status lastError;
    std::chrono::milliseconds backoff = kBackoffFirst;
  };

  // Makes a new connection for the publishes waiting for one, within the earliest of their deadlines, and
  // hands them to it in order; when it fails they fail with its error and the back-off starts. Publishes
  // past their deadline fail first. Runs on the keeper's thread only.
  void ConnectWaiting() {
    Clock::time_point deadline;
    std::shared_ptr<Connection> old;
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lk(link_.mu);
      ExpireWaitingLocked();
      if (closed_.load() || link_.waiting.empty() || (link_.conn && !link_.conn->broken())) return;
      deadline = link_.waiting.front()->deadline;
      for (const auto& t : link_.waiting) deadline = std::min(deadline, t->deadline);
      old = std::move(link_.conn);
      conn = std::make_shared<Connection>(config_, timeout_, atLeastOnce_);
      link_.dialing = conn;
    }
    old.reset();  // when last, joins its thread, which a broken connection has already ended
    base::Status st = conn->Open(deadline);
    std::deque<std::shared_ptr<Ticket>> waiting;
    {
      std::lock_guard lk(link_.mu);
      link_.dialing.reset();
      if (closed_.load()) {
        // Close has answered the waiting publishes; a connection made after it is not kept.
        if (st.ok()) st = amqp::Closed();
      } else if (st.ok()) {
        link_.conn = conn;
        link_.retryAt = {};
        link_.backoff = kBackoffFirst;
      } else {
        link_.lastError = st;
        link_.retryAt = Clock::now() + link_.backoff;
        link_.backoff = std::min(link_.backoff * 2, kBackoffMax);
      }
      waiting.swap(link_.waiting);
    }
    for (auto& t : waiting) {
      if (st.ok()) {
        conn->Submit(std::move(t));
      } else {
        amqp::Answer(*t, st);
      }
    }
    if (!st.ok() || closed_.load()) conn.reset();  // a connection made after Close: its thread ends here
  }

  // Fails the waiting publishes whose deadline has passed. Caller holds link_.mu.
  void ExpireWaitingLocked() {
    const auto now = Clock::now();
    std::erase_if(link_.waiting, [&](const std::shared_ptr<Ticket>& t) {
      if (now < t->deadline) return false;
      amqp::Answer(*t, amqp::TimedOut(timeout_));
      return true;
    });
  }

  void WakeKeeper() {
    {
      std::lock_guard lk(stop_mu_);
      keeperWake_ = true;
    }
    stop_cv_.notify_all();
  }

  // Every period, and when publishes start waiting for a connection: connects for them (ConnectWaiting),
  // and breaks a connection whose write is stuck past its deadline.
  void RunKeeper() {
    std::unique_lock stop(stop_mu_);
    while (!closed_.load()) {
      stop_cv_.wait_for(stop, kKeeperPeriod, [this] { return closed_.load() || keeperWake_; });
      if (closed_.load()) break;
      keeperWake_ = false;
      stop.unlock();
      ConnectWaiting();
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lk(link_.mu);
        conn = link_.conn;
      }
      if (conn) conn->BreakStuckSend();
      stop.lock();
    }
    keeperDone_ = true;
    stop.unlock();
    stop_cv_.notify_all();
  }

  const RabbitMQConfig config_;
  const std::chrono::milliseconds timeout_;  // every publish ends within it
  const LogSink log_;
  const bool atLeastOnce_;
  Link link_;
  std::atomic<bool> closed_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool keeperWake_ = false;  // publishes wait for a connection; guarded by stop_mu_
  bool keeperDone_ = false;  // the keeper has ended; guarded by stop_mu_
  std::thread keeper_;
};

}  // namespace

base::Result<Transport> NewRabbit(const RabbitMQConfig& config, std::chrono::milliseconds timeout, LogSink log,
                                  Delivery delivery) {
  auto r = std::make_shared<RabbitMQ>(config, timeout, std::move(log), delivery);
  base::Status st = r->Open();
  if (!st.ok()) return st;
  return Transport{r, [r] { r->Close(); }};
}

}  // namespace mq
