// AMQP 0-9-1 transport over rabbitmq-c, with many publishes in flight on one connection.
//
// The transport keeps one connection with one channel in confirm mode and a thread of its own that makes
// every library call on it. A publish queues a copy of its message on the connection and returns; its
// completion is told the broker's ack, its nack, the return of an unroutable message (at least once), or
// the end of the channel or connection. The connection's thread encodes everything queued
// (amqp_frames.h) and writes it at once, reads what the broker sent, matches each answer to its publish
// by delivery tag and completes it. So a publish costs one queueing, however many publish at once, and
// publishers never wait for the connection. (One connection batches best: with a second one splitting
// the publishes, 16 publishing threads got about a quarter less through.)
//
// rabbitmq-c's connection is not thread-safe: every library call on it is made under the connection's
// lock, which only the connection's thread takes while it runs (and clean-up to close it); the wait for
// incoming bytes (a poll on a duplicate of the socket) happens outside it. Every publish ends within its
// deadline: the connection's thread completes what is unanswered at its deadline, and a publish made while
// there is no connection waits for the keeper's connect, which is bounded by the earliest deadline. A
// publish that timed out leaves the connection as it is (a late answer is matched by tag and finds
// nobody); a broken connection fails every publish waiting on it and the keeper makes a new one when
// publishes wait for it. The thread serves heartbeats; the keeper breaks a connection whose send has been
// stuck past its deadline.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include "runtime/conn/mq/amqp_frames.h"
#include "runtime/conn/mq/log.h"
#include "runtime/conn/mq/topic.h"
#include "runtime/conn/mq/transports.h"

namespace mq {

namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kConnectTimeoutSeconds = 20;
// How often the keeper looks for sends stuck past their deadline.
constexpr auto kKeeperPeriod = std::chrono::milliseconds(200);
// The longest, in milliseconds, a connection's thread waits for the socket before it looks again: it
// then calls the library, which sends heartbeats when due.
constexpr int kReadSliceMs = 1000;
constexpr amqp_channel_t kChannel = 1;
constexpr const char* kDefaultVHost = "/";
// Every message's properties.
constexpr std::string_view kContentType = "text/plain";
constexpr uint8_t kTransient = 1;   // delivery mode at most once
constexpr uint8_t kPersistent = 2;  // delivery mode at least once

using Clock = std::chrono::steady_clock;

std::string_view Text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

std::string CloseText(uint16_t code, amqp_bytes_t text) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, Text(text));
}

// The text of a failed RPC reply: the library's error or the broker's close reason.
std::string ReplyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "";
    case AMQP_RESPONSE_NONE: return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return CloseText(m->reply_code, m->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return CloseText(m->reply_code, m->reply_text);
      }
      return fmt::format("unexpected server method 0x{:08X}", reply.reply.id);
  }
  return "unknown RPC reply";
}

// The time left until `deadline` as the library wants it, at least a millisecond.
timeval Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  left = std::max(left, std::chrono::microseconds(1000));
  return timeval{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
}

// One publish: its message, queued until the connection's thread takes it, and its completion. The
// message is the publish's own copy, so nothing the caller holds is used after PublishAsync returns.
struct Waiter {
  std::string exchange;
  std::string routingKey;
  std::string payload;
  Clock::time_point deadline;
  Completion* done = nullptr;
  std::atomic<bool> answered{false};
};

using Answers = std::vector<std::pair<std::shared_ptr<Waiter>, base::Status>>;

// Completes the publish; the first answer wins, later ones (a late ack after a timeout) are dropped.
void Answer(Waiter& w, base::Status st) {
  if (w.answered.exchange(true, std::memory_order_acq_rel)) return;
  w.done->Done(PublishResult{std::move(st)});
}

// One AMQP connection with its channel and its thread, shared by the publishes that use it. Lives as long
// as anyone holds it; its thread holds no share and is stopped and joined before the library's
// connection is destroyed, so the connection is never destroyed while another thread is inside a call.
struct Conn {
  ~Conn() {
    StopIo();
    if (state != nullptr) amqp_destroy_connection(state);
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }

  // Wakes the connection's thread out of its poll.
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  }

  // Ends the connection's thread and waits for it. Never called from that thread.
  void StopIo() {
    stop.store(true);
    if (wake >= 0) Wake();
    if (io.joinable()) io.join();
  }

  amqp_connection_state_t state = nullptr;
  int fd = -1;    // a duplicate of the library's socket: ours to poll, write and shut down, closed last
  int wake = -1;  // eventfd that wakes the connection's thread

  std::timed_mutex mu;  // every library call, and the members below
  bool channelOpen = false;
  uint64_t nextTag = 1;  // the delivery tag the broker gives the channel's next publish
  // Publishes sent on the open channel and not yet answered, by delivery tag.
  std::map<uint64_t, std::shared_ptr<Waiter>> pending;

  base::Status failure;  // why the connection broke
  std::string out;       // frames encoded and not yet written

  std::mutex queueMu;  // the members below
  std::vector<std::shared_ptr<Waiter>> queue;  // publishes not yet taken by the thread, in order
  bool ioIdle = false;                         // the thread waits for bytes: wake it to send
  bool ioDone = false;                         // the thread has ended: publishes fail at once
  base::Status endedWith;                      // why it ended

  std::atomic<bool> broken{false};  // set once, under mu; read without it
  std::atomic<bool> stop{false};    // the thread is to end
  // Set while the thread's writes and library calls are under way: their deadline in steady-clock ticks,
  // else 0.
  std::atomic<Clock::rep> sendDeadline{0};
  // At least once: messages are persistent and mandatory, each carries its delivery tag as message id, and
  // a message the broker returns as unroutable fails.
  bool atLeastOnce = false;
  // A basic.return was read: the content header that follows names the returned message; its reason.
  bool returnPending = false;
  std::string returnText;
  std::thread io;
};

// The connection publishes use, or none while the keeper makes it; the publishes waiting for it.
struct Link {
  std::mutex mu;
  std::condition_variable cv;  // a connect finished
  std::shared_ptr<Conn> conn;
  bool connecting = false;
  std::deque<std::shared_ptr<Waiter>> waiting;  // in the order published
};

class RabbitMQ : public MQ {
 public:
  RabbitMQ(const RabbitMQConfig& config, std::chrono::milliseconds timeout, LogSink log, Delivery delivery)
      : config_(config),
        timeout_(std::max(timeout, std::chrono::milliseconds(1))),
        log_(std::move(log)),
        atLeastOnce_(delivery == Delivery::kAtLeastOnce) {}
  ~RabbitMQ() override { Close(); }

  // Connects and logs in; the error carries the client's text, never the password.
  base::Status Open() {
    auto conn = Dial(Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds));
    if (!conn) return base::Wrapf(conn.error(), "创建AMQP客户端错误: {}", conn.error().message());
    link_.conn = *conn;
    keeper_ = std::thread([this] { RunKeeper(); });
    return base::Status::Ok();
  }

  // The exchange named by the context wins; without one the configured exchange is used; with neither
  // the publish fails. Without a connection the publish waits for the keeper's connect (within its
  // deadline); it never waits here.
  void PublishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                    Completion* done) override {
    const std::string* named = ctx.Value(kExchangeKey);
    std::string_view exchange = named != nullptr && !named->empty() ? std::string_view(*named) : config_.Exchange;
    if (exchange.empty()) {
      done->Done({base::Errorf("context exchange not found")});
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->exchange = exchange;
    w->routingKey = AMQPRoutingKey(parts);
    w->payload = payload;
    w->deadline = Clock::now() + timeout_;
    w->done = done;

    std::shared_ptr<Conn> conn;
    bool closed = false;
    {
      // Close sets closed_ before it takes the waiting publishes under this lock: none is left behind.
      std::lock_guard lk(link_.mu);
      closed = closed_.load();
      if (!closed) {
        if (link_.conn && !link_.conn->broken.load()) {
          conn = link_.conn;
        } else {
          link_.waiting.push_back(w);
        }
      }
    }
    if (closed) {
      Answer(*w, Closed());
    } else if (conn) {
      Submit(*conn, std::move(w));
    } else {
      WakeKeeper();
    }
  }

  // Stops the keeper and closes the connection; publishes still waiting get their answers if the broker
  // sends them before it closes, else fail. A close failure is logged. Idempotent; publishes afterwards
  // fail, and no thread of the transport is left.
  void Close() {
    {
      std::lock_guard lk(stop_mu_);
      if (closed_.exchange(true)) return;
    }
    stop_cv_.notify_all();
    if (keeper_.joinable()) keeper_.join();  // a connect under way ends by its deadline
    std::shared_ptr<Conn> conn;
    std::deque<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lk(link_.mu);
      conn = std::move(link_.conn);
      waiting.swap(link_.waiting);
    }
    for (auto& w : waiting) Answer(*w, Closed());
    if (!conn) return;
    Answers answers;
    {
      std::unique_lock lk(conn->mu, std::defer_lock);
      if (!lk.try_lock_for(timeout_)) {  // a send stuck past its deadline: the keeper is gone
        shutdown(conn->fd, SHUT_RDWR);
        lk.lock();
      }
      if (!conn->broken.load()) {
        timeval rpc = Remaining(Clock::now() + timeout_);
        amqp_set_rpc_timeout(conn->state, &rpc);
        amqp_rpc_reply_t reply = amqp_connection_close(conn->state, AMQP_REPLY_SUCCESS);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
          Emit(log_, logger::Severity::kError, fmt::format("rabbitmq close error: {}", ReplyText(reply)));
        }
        // Answers that arrived before the broker's close-ok were kept aside by the library.
        amqp_frame_t frame;
        timeval zero{0, 0};
        while (!conn->broken.load() && amqp_frames_enqueued(conn->state) &&
               amqp_simple_wait_frame_noblock(conn->state, &frame, &zero) == AMQP_STATUS_OK) {
          Dispatch(*conn, frame, answers);
        }
      }
      BreakLocked(*conn, Closed(), answers);
    }
    for (auto& [w, st] : answers) Answer(*w, std::move(st));
    conn->StopIo();
  }

 private:
  static base::Status TimedOut(std::chrono::milliseconds timeout) {
    return base::Errorf("AMQP 发送超时: 超过 {} 毫秒未完成", timeout.count());
  }
  base::Status TimedOut() const { return TimedOut(timeout_); }
  static base::Status Closed() { return base::Errorf("AMQP 连接已关闭"); }

  // Makes a new connection for the publishes waiting for one, within the earliest of their deadlines, and
  // hands them to it in order; when it fails they fail with its error. Publishes past their deadline fail
  // first. Runs on the keeper's thread only.
  void ConnectWaiting() {
    Clock::time_point deadline;
    std::shared_ptr<Conn> old;
    {
      std::lock_guard lk(link_.mu);
      ExpireWaitingLocked();
      if (link_.waiting.empty() || (link_.conn && !link_.conn->broken.load())) return;
      deadline = link_.waiting.front()->deadline;
      for (const auto& w : link_.waiting) deadline = std::min(deadline, w->deadline);
      old = std::move(link_.conn);
      link_.connecting = true;
    }
    old.reset();  // when last, joins its thread, which a broken connection has already ended
    auto conn = Dial(deadline);
    std::deque<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lk(link_.mu);
      link_.connecting = false;
      if (conn && !closed_.load()) link_.conn = *conn;
      waiting.swap(link_.waiting);
    }
    link_.cv.notify_all();
    for (auto& w : waiting) {
      if (!conn) {
        Answer(*w, conn.error());
      } else if (closed_.load()) {
        Answer(*w, Closed());
      } else {
        Submit(**conn, std::move(w));
      }
    }
    if (conn && closed_.load()) (*conn)->StopIo();
  }

  // Fails the waiting publishes whose deadline has passed. Caller holds link_.mu.
  void ExpireWaitingLocked() {
    const auto now = Clock::now();
    std::erase_if(link_.waiting, [&](const std::shared_ptr<Waiter>& w) {
      if (now < w->deadline) return false;
      Answer(*w, TimedOut());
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

  // Connects, logs in, opens the channel in confirm mode and starts the connection's thread, all within
  // `deadline`.
  base::Result<std::shared_ptr<Conn>> Dial(Clock::time_point deadline) {
    // Host, credentials and virtual host go to the client as they stand (no address text to parse), so
    // user names and passwords may hold any character, '@', ':', '/', '%' and non-ASCII included.
    const char* vhost = config_.VHost.empty() ? kDefaultVHost : config_.VHost.c_str();
    auto conn = std::make_shared<Conn>();
    conn->state = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn->state);
    if (socket == nullptr) return base::Errorf("creating the TCP socket failed");
    timeval timeout = Remaining(deadline);
    int rc = amqp_socket_open_noblock(socket, config_.Host.c_str(), config_.Port, &timeout);
    if (rc != AMQP_STATUS_OK) {
      return base::Errorf("dial tcp {}:{}: {}", config_.Host, config_.Port, amqp_error_string2(rc));
    }
    conn->fd = fcntl(amqp_get_sockfd(conn->state), F_DUPFD_CLOEXEC, 0);
    conn->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (conn->fd < 0 || conn->wake < 0) return base::Errorf("creating the TCP socket failed");
    timeout = Remaining(deadline);
    amqp_set_handshake_timeout(conn->state, &timeout);
    amqp_set_rpc_timeout(conn->state, &timeout);
    amqp_rpc_reply_t reply = amqp_login(conn->state, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                        AMQP_SASL_METHOD_PLAIN, config_.Username.c_str(), config_.Password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return base::Errorf("{}", ReplyText(reply));
    timeout = Remaining(deadline);
    amqp_set_rpc_timeout(conn->state, &timeout);
    amqp_channel_open(conn->state, kChannel);
    reply = amqp_get_rpc_reply(conn->state);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_confirm_select(conn->state, kChannel);
      reply = amqp_get_rpc_reply(conn->state);
    }
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
        return TimedOut();
      }
      return base::Errorf("{}", ReplyText(reply));
    }
    conn->channelOpen = true;
    conn->atLeastOnce = atLeastOnce_;
    conn->io = std::thread([c = conn.get(), timeout = timeout_] { IoLoop(*c, timeout); });
    return conn;
  }

  // Queues the publish `w` for the connection's thread, waking it when it waits for bytes. A connection
  // whose thread has ended answers at once with the reason it ended.
  static void Submit(Conn& conn, std::shared_ptr<Waiter> w) {
    bool wake;
    {
      std::lock_guard lk(conn.queueMu);
      if (conn.ioDone) {
        Answer(*w, conn.endedWith);
        return;
      }
      conn.queue.push_back(std::move(w));
      wake = conn.ioIdle;
      conn.ioIdle = false;
    }
    if (wake) conn.Wake();
  }

  // The connection's thread. Each turn it takes every queued publish and sends them under one hold of the
  // lock, then dispatches every frame the broker has sent, then wakes the publishes answered after
  // releasing the lock. It waits for bytes (without the lock) only when nothing is queued, and calls the
  // library at least every slice, which sends heartbeats when due. Ends when the connection breaks or it
  // is told to stop, failing what is still queued.
  static void IoLoop(Conn& conn, std::chrono::milliseconds timeout) {
    Answers answers;
    std::vector<std::shared_ptr<Waiter>> batch;
    int sliceMs = kReadSliceMs;
    while (!conn.stop.load() && !conn.broken.load()) {
      {
        std::lock_guard lk(conn.queueMu);
        batch.swap(conn.queue);
        conn.ioIdle = batch.empty();
      }
      if (batch.empty()) {
        pollfd fds[2] = {{conn.fd, POLLIN, 0}, {conn.wake, POLLIN, 0}};
        if (poll(fds, 2, sliceMs) < 0 && errno != EINTR) {
          std::lock_guard lk(conn.mu);
          BreakLocked(conn, base::Errorf("poll: {}", std::strerror(errno)), answers);
          break;
        }
        if (fds[1].revents != 0) {
          uint64_t n;
          [[maybe_unused]] ssize_t r = read(conn.wake, &n, sizeof n);
        }
        if (conn.stop.load()) break;
      }
      {
        std::lock_guard lk(conn.mu);  // held by others only to close the connection
        // A send stuck past this deadline is broken off by the keeper.
        conn.sendDeadline.store((Clock::now() + timeout).time_since_epoch().count());
        SendLocked(conn, batch, answers, timeout);
        if (!conn.broken.load()) DrainLocked(conn, answers);
        conn.sendDeadline.store(0);
        sliceMs = ExpireLocked(conn, answers, timeout);
      }
      batch.clear();
      for (auto& [w, st] : answers) Answer(*w, std::move(st));
      answers.clear();
    }
    for (auto& [w, st] : answers) Answer(*w, std::move(st));
    base::Status ended = Closed();
    {
      std::lock_guard lk(conn.mu);
      if (conn.broken.load()) ended = conn.failure;
    }
    std::lock_guard lk(conn.queueMu);
    conn.ioDone = true;
    conn.endedWith = ended;
    for (auto& w : batch) Answer(*w, conn.endedWith);
    for (auto& w : conn.queue) Answer(*w, conn.endedWith);
    conn.queue.clear();
  }

  // Fails the publishes sent and unanswered whose deadline has passed (an answer arriving later finds
  // nobody) and returns how long, in milliseconds, the thread may wait for bytes before the next deadline
  // or heartbeat is due. Caller holds conn.mu.
  static int ExpireLocked(Conn& conn, Answers& answers, std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    // Deadlines grow with delivery tags: every publish gets the same timeout, and a closed channel leaves
    // nothing pending behind it when its tags restart.
    Clock::time_point next = now + std::chrono::milliseconds(kReadSliceMs);
    for (auto it = conn.pending.begin(); it != conn.pending.end(); it = conn.pending.erase(it)) {
      if (it->second->deadline > now) {
        next = std::min(next, it->second->deadline);
        break;
      }
      answers.emplace_back(std::move(it->second), TimedOut(timeout));
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 1, kReadSliceMs));
  }

  // Sends the messages of `batch` in order, in as few writes as the channel allows, recording each under
  // its delivery tag. A message whose publish has given up is not sent; one the protocol cannot carry
  // fails alone; a failed write breaks the connection and fails the rest. The publishes answered go to
  // `answers`. Caller holds conn.mu.
  static void SendLocked(Conn& conn, const std::vector<std::shared_ptr<Waiter>>& batch, Answers& answers,
                         std::chrono::milliseconds timeout) {
    const auto frameMax = static_cast<uint32_t>(amqp_get_frame_max(conn.state));
    std::string& out = conn.out;
    for (const auto& w : batch) {
      if (conn.broken.load()) {
        answers.emplace_back(w, conn.failure);
        continue;
      }
      if (Clock::now() >= w->deadline) {
        answers.emplace_back(w, TimedOut(timeout));
        continue;
      }
      if (!conn.channelOpen) {
        // The library sends the reopening itself: what is encoded so far goes first.
        if (!FlushLocked(conn, answers)) {
          answers.emplace_back(w, conn.failure);
          continue;
        }
        if (int rc = OpenChannelLocked(conn); rc != AMQP_STATUS_OK) {
          BreakLocked(conn, base::Errorf("{}", amqp_error_string2(rc)), answers);
          answers.emplace_back(w, conn.failure);
          continue;
        }
      }
      char id[24];
      std::string_view messageId;
      if (conn.atLeastOnce) {
        auto [end, ec] = std::to_chars(id, id + sizeof id, conn.nextTag);
        messageId = std::string_view(id, static_cast<size_t>(end - id));
      }
      if (!AppendPublish(out,
                         {kChannel, w->exchange, w->routingKey, kContentType,
                          conn.atLeastOnce ? kPersistent : kTransient, w->payload, conn.atLeastOnce, messageId},
                         frameMax)) {
        answers.emplace_back(w, base::Errorf("{}", amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA)));
        continue;
      }
      conn.pending.emplace(conn.nextTag++, w);
    }
    FlushLocked(conn, answers);
  }

  // Opens the channel again after the broker closed it, in confirm mode, without waiting for the broker's
  // replies: what follows on the channel is taken in order, and a refusal closes the connection, which
  // the connection's thread reports. Caller holds conn.mu.
  static int OpenChannelLocked(Conn& conn) {
    amqp_channel_open_t open{amqp_empty_bytes};
    int rc = amqp_send_method(conn.state, kChannel, AMQP_CHANNEL_OPEN_METHOD, &open);
    amqp_confirm_select_t select{0};
    if (rc == AMQP_STATUS_OK) rc = amqp_send_method(conn.state, kChannel, AMQP_CONFIRM_SELECT_METHOD, &select);
    if (rc != AMQP_STATUS_OK) return rc;
    conn.channelOpen = true;
    conn.nextTag = 1;
    return AMQP_STATUS_OK;
  }

  // Writes the frames encoded in conn.out, all of them, and empties it. A socket that takes nothing is
  // waited on; one stuck past the turn's deadline is shut down by the keeper, which ends the wait. False
  // when the write failed: the connection is then broken. Caller holds conn.mu.
  static bool FlushLocked(Conn& conn, Answers& answers) {
    std::string_view left = conn.out;
    while (!left.empty()) {
      ssize_t n = send(conn.fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{conn.fd, POLLOUT, 0};
        poll(&p, 1, kReadSliceMs);
        continue;
      }
      conn.out.clear();
      BreakLocked(conn, base::Errorf("{}", amqp_error_string2(AMQP_STATUS_SOCKET_ERROR)), answers);
      return false;
    }
    conn.out.clear();
    return true;
  }

  // Reads every frame the connection has ready and acts on it. Caller holds conn.mu.
  static void DrainLocked(Conn& conn, Answers& answers) {
    for (;;) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      int rc = amqp_simple_wait_frame_noblock(conn.state, &frame, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        BreakLocked(conn, base::Errorf("{}", amqp_error_string2(rc)), answers);
        return;
      }
      Dispatch(conn, frame, answers);
      if (conn.broken.load()) return;
      // Nothing more read: the next poll tells when there is (saves a failing read per drain).
      if (!amqp_frames_enqueued(conn.state) && !amqp_data_in_buffer(conn.state)) break;
    }
    amqp_maybe_release_buffers(conn.state);
  }

  // Acts on one frame from the broker; the publishes it answers go to `answers`. Caller holds conn.mu.
  static void Dispatch(Conn& conn, const amqp_frame_t& frame, Answers& answers) {
    if (frame.frame_type == AMQP_FRAME_HEADER) {
      // The content of a returned message: its message id is the delivery tag it was published under.
      if (!conn.returnPending || frame.channel != kChannel) return;
      conn.returnPending = false;
      const auto* props = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
      if (props == nullptr || (props->_flags & AMQP_BASIC_MESSAGE_ID_FLAG) == 0) return;
      std::string_view id = Text(props->message_id);
      uint64_t tag = 0;
      if (std::from_chars(id.data(), id.data() + id.size(), tag).ec != std::errc()) return;
      if (auto it = conn.pending.find(tag); it != conn.pending.end()) {
        answers.emplace_back(std::move(it->second), base::Errorf("the broker could not route the message "
                                                                 "(basic.return): {}",
                                                                 conn.returnText));
        conn.pending.erase(it);
      }
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // a returned message's body
    const amqp_method_t& m = frame.payload.method;
    switch (m.id) {
      case AMQP_BASIC_RETURN_METHOD: {
        // Comes before the ack of the same message, which then finds it answered.
        auto* ret = static_cast<amqp_basic_return_t*>(m.decoded);
        conn.returnPending = frame.channel == kChannel;
        conn.returnText = fmt::format("{} {}", ret->reply_code, Text(ret->reply_text));
        break;
      }
      case AMQP_BASIC_ACK_METHOD: {
        auto* ack = static_cast<amqp_basic_ack_t*>(m.decoded);
        if (frame.channel == kChannel) Settle(conn, ack->delivery_tag, ack->multiple, base::Status::Ok(), answers);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* nack = static_cast<amqp_basic_nack_t*>(m.decoded);
        if (frame.channel == kChannel) {
          Settle(conn, nack->delivery_tag, nack->multiple,
                 base::Errorf("the broker did not take the message (basic.nack)"), answers);
        }
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* close = static_cast<amqp_channel_close_t*>(m.decoded);
        std::string text = CloseText(close->reply_code, close->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn.state, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (frame.channel != kChannel) break;
        // The broker refused one publish and dropped the channel's later ones unconfirmed; its close does
        // not say which publish it refused, so every publish still waiting on the channel fails with the
        // broker's reason. The next publish opens the channel again.
        conn.channelOpen = false;
        base::Status err = base::Errorf("{}", text);
        for (auto& [tag, w] : conn.pending) answers.emplace_back(std::move(w), err);
        conn.pending.clear();
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* close = static_cast<amqp_connection_close_t*>(m.decoded);
        std::string text = CloseText(close->reply_code, close->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn.state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        BreakLocked(conn, base::Errorf("{}", text), answers);
        break;
      }
      default:
        break;  // channel.open-ok, confirm.select-ok, channel.close-ok, a returned message
    }
  }

  // Answers the publish with delivery tag `tag`, and every earlier one too when `multiple`.
  static void Settle(Conn& conn, uint64_t tag, bool multiple, const base::Status& st, Answers& answers) {
    auto end = conn.pending.upper_bound(tag);
    auto begin = multiple ? conn.pending.begin() : conn.pending.find(tag);
    if (begin == conn.pending.end()) return;
    for (auto it = begin; it != end; ++it) answers.emplace_back(std::move(it->second), st);
    conn.pending.erase(begin, end);
  }

  // Marks the connection broken and fails every publish waiting on it with `err`; the socket is shut down
  // so the connection's thread wakes at once and ends, and the next publish makes a new connection.
  // Caller holds conn.mu.
  static void BreakLocked(Conn& conn, const base::Status& err, Answers& answers) {
    if (!conn.broken.exchange(true)) {
      conn.failure = err;
      shutdown(conn.fd, SHUT_RDWR);
    }
    for (auto& [tag, w] : conn.pending) answers.emplace_back(std::move(w), err);
    conn.pending.clear();
  }

  // Every period, and when publishes start waiting for a connection: connects for them (ConnectWaiting),
  // and shuts down a connection whose write is stuck past its deadline (the write then fails, and with it
  // every publish waiting on that connection).
  void RunKeeper() {
    std::unique_lock stop(stop_mu_);
    while (!closed_.load()) {
      stop_cv_.wait_for(stop, kKeeperPeriod, [this] { return closed_.load() || keeperWake_; });
      if (closed_.load()) break;
      keeperWake_ = false;
      stop.unlock();
      ConnectWaiting();
      stop.lock();
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lk(link_.mu);
        conn = link_.conn;
      }
      if (!conn || conn->broken.load()) continue;
      Clock::rep send = conn->sendDeadline.load();
      if (send != 0 && Clock::now().time_since_epoch().count() > send) shutdown(conn->fd, SHUT_RDWR);
    }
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
