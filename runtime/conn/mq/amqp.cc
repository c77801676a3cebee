// AMQP 0-9-1 transport over rabbitmq-c, with many publishes in flight on one connection.
//
// The transport keeps one connection with one channel in confirm mode and a thread of its own that makes
// every library call on it. A publish queues a copy of its message on the connection and waits for its
// own answer: the broker's ack, its nack, or the end of the channel or connection. The connection's
// thread encodes everything queued (amqp_frames.h) and writes it at once, reads what the broker sent,
// matches each answer to its publish by delivery tag and wakes it. So a publish costs one queueing and one wake, however many
// publish at once, and publishers never contend for the connection. (One connection batches best: with
// a second one splitting the publishes, 16 publishing threads got about a quarter less through.)
//
// rabbitmq-c's connection is not thread-safe: every library call on it is made under the connection's
// lock, which only the connection's thread takes while it runs (and clean-up to close it); the wait for
// incoming bytes (a poll on a duplicate of the socket) happens outside it. Every publish ends within its
// deadline: the connect, each broker round trip and the wait for the answer are bounded by it. A publish
// that timed out leaves the connection as it is (a late answer is matched by tag and finds nobody); a
// broken connection fails every publish waiting on it and is made again by a later publish. The thread
// serves heartbeats; the keeper breaks a connection whose send has been stuck past its deadline.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
constexpr uint8_t kTransient = 1;  // delivery mode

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

// One publish: its message, queued until the connection's thread takes it, and its answer. The message
// is the publish's own copy, so a publish that gave up leaves nothing dangling.
//
// The answer is handed over through one futex word rather than a mutex and condition variable: waking
// a thread is the dominant cost of a publish here, and a condition variable's mutex costs one more
// system call after every wake-up.
struct Waiter {
  enum : uint32_t { kPending, kSleeping, kClaimed, kDone };

  std::string exchange;
  std::string routingKey;
  std::string payload;
  Clock::time_point deadline;

  // kPending, then kSleeping once the publish may sleep on it; kClaimed while an answer is being written
  // and kDone once `result` is its answer (stored with release order after `result`).
  std::atomic<uint32_t> state{kPending};
  base::Status result;
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

using Answers = std::vector<std::pair<std::shared_ptr<Waiter>, base::Status>>;

// Sets the answer of a publish and wakes it if it sleeps; the first answer wins.
void Answer(Waiter& w, base::Status st) {
  uint32_t was = w.state.load(std::memory_order_relaxed);
  do {
    if (was >= Waiter::kClaimed) return;
  } while (!w.state.compare_exchange_weak(was, Waiter::kClaimed, std::memory_order_acquire));
  w.result = std::move(st);
  w.state.store(Waiter::kDone, std::memory_order_release);
  if (was == Waiter::kSleeping) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w.state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

// Waits until `w` has its answer or `deadline` passes; true when it has.
bool WaitAnswer(Waiter& w, Clock::time_point deadline) {
  for (;;) {
    uint32_t now = w.state.load(std::memory_order_acquire);
    if (now == Waiter::kDone) return true;
    if (now == Waiter::kClaimed) {  // the answer is being written: a few instructions away
      sched_yield();
      continue;
    }
    if (now == Waiter::kPending &&
        !w.state.compare_exchange_weak(now, Waiter::kSleeping, std::memory_order_acquire)) {
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    // Returns at once if the word is no longer kSleeping; a wake-up or a signal only leads to a new look.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w.state), FUTEX_WAIT_PRIVATE, Waiter::kSleeping, &ts, nullptr,
            0);
  }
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
  std::thread io;
};

// The connection publishes use, or none while it is being made.
struct Link {
  std::mutex mu;
  std::condition_variable cv;  // a connect finished
  std::shared_ptr<Conn> conn;
  bool connecting = false;
};

class RabbitMQ : public MQ {
 public:
  RabbitMQ(const RabbitMQConfig& config, std::chrono::milliseconds timeout, LogSink log)
      : config_(config), timeout_(std::max(timeout, std::chrono::milliseconds(1))), log_(std::move(log)) {}
  ~RabbitMQ() override { Close(); }

  // Connects and logs in; the error carries the client's text, never the password.
  base::Status Open() {
    auto conn = Dial(Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds));
    if (!conn) return base::Wrapf(conn.error(), "创建AMQP客户端错误: {}", conn.error().message());
    link_.conn = *conn;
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
    auto w = std::make_shared<Waiter>();
    w->exchange = exchange;
    w->routingKey = AMQPRoutingKey(parts);
    w->payload = payload;
    w->deadline = Clock::now() + timeout_;

    if (closed_.load()) return Closed();
    auto conn = Use(w->deadline);
    if (!conn) return conn.error();
    Submit(**conn, w);
    return Await(*w);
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
    if (keeper_.joinable()) keeper_.join();
    std::shared_ptr<Conn> conn;
    {
      std::unique_lock lk(link_.mu);
      link_.cv.wait(lk, [&] { return !link_.connecting; });  // a connect ends by its deadline
      conn = std::move(link_.conn);
    }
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

  // The connection, made first when there is none or it broke. A connect under way is waited for
  // (within the deadline); when it fails, this publish tries one of its own.
  base::Result<std::shared_ptr<Conn>> Use(Clock::time_point deadline) {
    Link& link = link_;
    std::unique_lock lk(link.mu);
    for (;;) {
      if (closed_.load()) return Closed();
      if (link.conn && !link.conn->broken.load()) return link.conn;
      if (!link.connecting) break;
      if (!link.cv.wait_until(lk, deadline, [&] { return !link.connecting; })) return TimedOut();
    }
    link.connecting = true;
    std::shared_ptr<Conn> old = std::move(link.conn);
    lk.unlock();
    old.reset();  // when last, joins its thread, which a broken connection has already ended
    auto conn = Dial(deadline);
    lk.lock();
    link.connecting = false;
    link.cv.notify_all();
    if (!conn) return conn.error();
    if (closed_.load()) return Closed();  // Close() has already taken the connection
    link.conn = *conn;
    return *conn;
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

  // Waits for the answer of the publish `w` until its deadline.
  base::Status Await(Waiter& w) const {
    if (!WaitAnswer(w, w.deadline)) return TimedOut();
    return w.result;
  }

  // The connection's thread. Each turn it takes every queued publish and sends them under one hold of the
  // lock, then dispatches every frame the broker has sent, then wakes the publishes answered after
  // releasing the lock. It waits for bytes (without the lock) only when nothing is queued, and calls the
  // library at least every slice, which sends heartbeats when due. Ends when the connection breaks or it
  // is told to stop, failing what is still queued.
  static void IoLoop(Conn& conn, std::chrono::milliseconds timeout) {
    Answers answers;
    std::vector<std::shared_ptr<Waiter>> batch;
    while (!conn.stop.load() && !conn.broken.load()) {
      {
        std::lock_guard lk(conn.queueMu);
        batch.swap(conn.queue);
        conn.ioIdle = batch.empty();
      }
      if (batch.empty()) {
        pollfd fds[2] = {{conn.fd, POLLIN, 0}, {conn.wake, POLLIN, 0}};
        if (poll(fds, 2, kReadSliceMs) < 0 && errno != EINTR) break;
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
      }
      batch.clear();
      for (auto& [w, st] : answers) Answer(*w, std::move(st));
      answers.clear();
    }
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
      if (!AppendPublish(out, {kChannel, w->exchange, w->routingKey, kContentType, kTransient, w->payload},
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
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // a returned message's content, never asked for
    const amqp_method_t& m = frame.payload.method;
    switch (m.id) {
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

  // Every period: shuts down a connection whose write is stuck past its deadline (the write then fails,
  // and with it every publish waiting on that connection).
  void Keep() {
    std::unique_lock stop(stop_mu_);
    while (!closed_.load()) {
      stop_cv_.wait_for(stop, kKeeperPeriod, [this] { return closed_.load(); });
      if (closed_.load()) break;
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
  Link link_;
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
