#include "runtime/conn/mq/mqtt/client.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "pkg/base/spin_mutex.h"
#include "pkg/base/thread_name.h"
#include "runtime/conn/mq/log.h"
#include "runtime/conn/mq/topic.h"

namespace mq::mqtt {

namespace {

constexpr uint64_t kReserved = UINT64_MAX;  // idSeq_: the identifier is given to a message not yet written
constexpr size_t kMaxBatch = IOV_MAX;       // messages in one gathered write

base::Status Closed() { return base::Errorf("MQTT 客户端已关闭"); }

constexpr std::string_view kLink = "mq.mqtt";  // the setting's name, in TLS errors

// What a failed connection says, whatever the TCP layer's reason (kept as the cause). With TLS the message
// also carries the reason (the link, host:port and OpenSSL's words), since a refused handshake is a
// matter of configuration the operator must see.
base::Status ConnectFailure(const base::Status& cause, bool tls = false) {
  if (tls) {
    return base::Status(base::Code::kUnavailable,
                        fmt::format("MQTT error [-1]: TCP/TLS connect failure: {}", cause.message()), cause);
  }
  return base::Status(base::Code::kUnavailable, "MQTT error [-1]: TCP/TLS connect failure", cause);
}

// Milliseconds from now until `t`, for poll: 0 when past, -1 when `t` is max.
int PollTimeout(std::chrono::steady_clock::time_point t) {
  if (t == std::chrono::steady_clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

}  // namespace

// The connection thread's own client, on that thread: a publish made there (by a completion the thread
// tells) must not take the turn the thread holds.
thread_local const Client* t_connectionOf = nullptr;

// Given by a publisher's batch once its run of publishes ends (base::WakeBatch): runs a publisher's turn
// while the client is attached, and carries the eventfd that wakes the connection's thread. Detach waits
// for the turns under way, so the client may go once it returns.
class Client::Kick final : public base::Waker {
 public:
  explicit Kick(Client* client) : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), client_(client) {}
  ~Kick() override {
    if (fd >= 0) close(fd);
  }
  void Wake() noexcept override {
    std::unique_lock lk(mu_);
    Client* c = client_;
    if (c == nullptr) return;  // closed: nothing waits for the queue any more
    ++turns_;
    lk.unlock();
    c->PublisherTurn();
    lk.lock();
    if (--turns_ == 0) done_.notify_all();
  }
  void WakeThread() noexcept {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
  // After this no turn runs; must not be called from a completion told by a turn.
  void Detach() {
    std::unique_lock lk(mu_);
    client_ = nullptr;
    done_.wait(lk, [this] { return turns_ == 0; });
  }

  const int fd;

 private:
  std::mutex mu_;
  std::condition_variable done_;
  Client* client_;
  int turns_ = 0;
};

Client::Client(Options options)
    : o_(std::move(options)),
      qos_(o_.delivery == Delivery::kAtLeastOnce ? 1 : 0),
      kick_(std::make_shared<Kick>(this)),
      wake_(kick_->fd),
      idSeq_(65536, 0) {
  base::SpinBeforeSleeping(mu_);
}

Client::~Client() { Close(); }

base::Status Client::TimedOut() const {
  return base::ErrorfCode(base::Code::kDeadlineExceeded, "MQTT 发送超时: 超过 {} 毫秒未完成", o_.timeout.count());
}

base::Status Client::Start() {
  if (wake_ < 0) return base::Errorf("MQTT eventfd: {}", strerror(errno));
  if (o_.config.TLS.Enable) {
    auto ctx = tls::ClientContext::New(o_.config.TLS, kLink, fmt::format("{}:{}", o_.config.Host, o_.config.Port));
    if (!ctx) return ConnectFailure(ctx.error(), true);
    tls_ = *std::move(ctx);
  }
  thread_ = std::thread([this] {
    base::NameThisThread("gbt-mqtt");
    t_connectionOf = this;
    Run();
  });
  std::unique_lock lk(mu_);
  started_.wait(lk, [this] { return startDone_; });
  base::Status st = startResult_;
  lk.unlock();
  if (!st.ok()) {
    thread_.join();
    std::lock_guard lk2(mu_);
    closing_ = true;
    closed_.store(true);
  }
  return st;
}

// ---- publishers' side ----

void Client::PublishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                          Completion* done) {
  if (closed_.load(std::memory_order_relaxed)) {
    done->Done({Closed()});
    return;
  }
  Message m;
  auto at = AppendPublish(m.packet, MQTTTopic(parts), payload, qos_, 0);
  if (!at) {
    done->Done({at.error()});
    return;
  }
  m.idAt = qos_ > 0 ? *at : 0;
  m.done = done;
  m.urgent = Urgent(ctx);
  Answers now;
  Lines lines;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closing_) {
      now.emplace_back(done, PublishResult{Closed()});
    } else if (connected_) {
      const size_t size = m.packet.size();
      // An urgent publish has room of its own beyond the bound, an eighth more: a queue full of routine
      // publishes still takes a fire alarm.
      const size_t bound = o_.maxQueuedBytes + (m.urgent ? o_.maxQueuedBytes / 8 : 0);
      if (queuedBytes_ > 0 && queuedBytes_ + size > bound) {
        now.emplace_back(done, PublishResult{base::Errorf("MQTT 发送队列已满: {} 字节待写出, 上限 {} 字节",
                                                          queuedBytes_, bound)});
      } else {
        m.deadline = Clock::now() + o_.timeout;
        m.counted = true;
        queuedBytes_ += size;
        queue_.push_back(std::move(m));
        wake = idle_;
        idle_ = false;
      }
    } else {
      m.deadline = Clock::now() + o_.timeout;
      // At least once, the thread enforces the buffer's deadlines: it must look again when this message
      // is the first (the others' deadlines are earlier).
      wake = idle_ && qos_ > 0 && buffer_.empty();
      if (wake) idle_ = false;
      BufferLocked(std::move(m), now, lines);
    }
  }
  // A mapping worker gives the wake-up once for its run of jobs (base::WakeBatch), not once per publish.
  if (wake) base::WakeBatch::WakeSoon(kick_);
  for (auto& [c, r] : now) c->Done(std::move(r));
  for (auto& [severity, line] : lines) Emit(o_.log, severity, line);
}

// Keeps `m` in the offline buffer, dropping the oldest when it is full (one warning per outage). At most
// once, `m` is done now (buffered). Caller holds mu_ and tells `answers` and logs `lines` after releasing
// it.
void Client::BufferLocked(Message m, Answers& answers, Lines& lines) {
  m.id = 0;
  m.counted = false;
  if (!m.fromBuffer) {
    m.fromBuffer = true;
    buffered_.fetch_add(1, std::memory_order_relaxed);
  }
  if (qos_ == 0 && m.done != nullptr) {
    answers.emplace_back(std::exchange(m.done, nullptr), PublishResult{base::Status::Ok(), true});
  }
  buffer_.push_back(std::move(m));
  while (buffer_.size() > o_.config.MaxBuffered) {
    // The oldest routine message goes first; an urgent one (a fire alarm) only when nothing else is left.
    auto oldestIt = std::find_if(buffer_.begin(), buffer_.end(), [](const Message& b) { return !b.urgent; });
    if (oldestIt == buffer_.end()) oldestIt = buffer_.begin();
    Message& oldest = *oldestIt;
    if (oldest.done != nullptr) {
      answers.emplace_back(std::exchange(oldest.done, nullptr),
                           PublishResult{base::Errorf("MQTT 离线缓存已满: 上限={}. 消息已丢弃", o_.config.MaxBuffered)});
    }
    buffer_.erase(oldestIt);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (droppedThisOutage_++ == 0) {
      lines.emplace_back(logger::Severity::kWarn,
                         fmt::format("MQTT 离线缓存已满: 上限={}. 丢弃最早的消息", o_.config.MaxBuffered));
    }
  }
}

BufferCounts Client::Buffer() const {
  return {buffered_.load(std::memory_order_relaxed), sentFromBuffer_.load(std::memory_order_relaxed),
          dropped_.load(std::memory_order_relaxed)};
}

void Client::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      closed_.store(true);
    }
    WakeThread();
    if (thread_.joinable()) thread_.join();
    kick_->Detach();
  });
}

void Client::WakeThread() { kick_->WakeThread(); }

// A publisher's turn (see the class comment): given once for a run of publishes that found the thread
// asleep. Takes the turn only if it is free at once, never waiting; whatever it cannot finish, or when the
// connection is not live, it leaves to the thread and wakes it. Writes up to a few rounds of what other
// publishers queue meanwhile, then leaves the rest to the thread too, so one publisher does not write for
// all. Tells the completions of what it wrote after giving the turn back.
void Client::PublisherTurn() {
  constexpr int kRounds = 4;
  std::unique_lock turn(turnMu_, std::defer_lock);
  if (t_connectionOf == this || !turn.try_lock()) {
    // The thread is awake, or about to sleep, or another publisher writes: the thread must look again.
    WakeThread();
    return;
  }
  bool wakeThread = false;
  for (int round = 0;; ++round) {
    {
      std::lock_guard lk(mu_);
      queuedBytes_ -= std::min(queuedBytes_, std::exchange(releasedBytes_, 0));
      if (!connected_ || closing_) {
        wakeThread = true;
        break;
      }
      if (queue_.empty()) {
        idle_ = true;  // the thread still sleeps (or waits for the turn): the next publish gives a turn
        break;
      }
      if (round == kRounds) {
        wakeThread = true;  // idle_ stays false: the thread takes the rest
        break;
      }
      TakeQueueLocked();
    }
    const uint64_t firstNew = nextSeq_;
    base::Status error;
    WriteTurn(error);
    if (!error.ok()) {
      deferredError_ = error;  // the thread ends the connection
      wakeThread = true;
      break;
    }
    if (frontWritten_ > 0 || !urgent_.empty() || !pending_.empty() || sock_.Backlogged() || sock_.WantsWritable()) {
      wakeThread = true;  // the socket took only part, the window is full, or TLS has a backlog
      break;
    }
    for (uint64_t seq = firstNew; seq < nextSeq_ && !wakeThread; ++seq) {
      wakeThread = inflight_[seq - inflightBase_].deadline < sleepUntil_;
    }
    if (wakeThread) break;
  }
  Answers answers;
  answers.swap(answers_);
  turn.unlock();
  if (wakeThread) WakeThread();
  for (auto& [c, r] : answers) c->Done(std::move(r));
}

// Tells the completions and writes the log lines gathered by the thread. Never called under mu_.
void Client::Flush() {
  if (failedFromBuffer_ > loggedFailures_) {
    loggedFailures_ = failedFromBuffer_;
    lines_.emplace_back(logger::Severity::kError, fmt::format("MQTT 发送缓存的消息失败: 累计失败={}. {}",
                                                              failedFromBuffer_, lastFailure_.message()));
  }
  for (auto& [c, r] : answers_) c->Done(std::move(r));
  answers_.clear();
  for (auto& [severity, line] : lines_) Emit(o_.log, severity, line);
  lines_.clear();
}

// ---- the connection's thread ----

void Client::Run() {
  std::unique_lock turn(turnMu_);  // given up only while Serve sleeps
  bool first = true;
  auto pause = o_.reconnectMin;
  for (;;) {
    bool closing = false;
    base::Status st = Connect(first, closing);
    if (first) {
      std::lock_guard lk(mu_);
      startDone_ = true;
      startResult_ = st;
      started_.notify_all();
      if (!st.ok()) return;  // the first connection is not retried
      first = false;
    }
    if (closing) break;
    if (st.ok()) {
      pause = o_.reconnectMin;
      st = Serve(turn);
      if (st.ok()) break;  // closing
      Lose(st);
    } else {
      const base::Status& why = st.cause().ok() ? st : st.cause();
      lines_.emplace_back(logger::Severity::kWarn,
                          fmt::format("MQTT 重连失败: {}. {} 毫秒后重试", why.message(), pause.count()));
      Flush();
    }
    if (Await(-1, 0, Clock::now() + pause) == Woke::kClosing) break;
    pause = std::min(pause * 2, o_.reconnectMax);
  }
  Finish();
}

// Connects and waits for the broker's CONNACK within connectTimeout. On success the connection is live:
// the offline buffer becomes the first thing to send and publishes go to the queue.
base::Status Client::Connect(bool first, bool& closing) {
  const auto deadline = Clock::now() + o_.connectTimeout;
  reader_ = PacketReader();
  auto s = Socket::Connect(o_.config.Host, o_.config.Port);
  if (!s) return ConnectFailure(s.error(), tls_ != nullptr);
  sock_ = std::move(*s);
  auto fail = [&](base::Status st) {
    sock_ = Socket();
    return st;
  };
  const bool withTLS = tls_ != nullptr;
  // A failure of the stream once TLS has started is the handshake's (with TLS 1.3 the server judges the
  // client's certificate after the client's side of the handshake is done, and says so on the first read).
  bool inTLS = false;
  auto failure = [&](base::Status cause) {
    if (inTLS && cause.message().rfind("TLS握手失败", 0) != 0) {
      cause = tls::HandshakeError(kLink, sock_.where(), cause.message());
    }
    return ConnectFailure(cause, withTLS);
  };
  for (bool connected = false; !connected;) {
    Woke w = Await(sock_.fd(), POLLOUT, deadline);
    if (w == Woke::kClosing) {
      closing = true;
      return fail(Closed());
    }
    if (w == Woke::kTimeout) return fail(failure(base::Errorf("connect timed out")));
    auto r = sock_.FinishConnect();
    if (!r) return fail(failure(r.error()));
    connected = *r;
  }
  if (withTLS) {
    if (base::Status st = sock_.StartTLS(*tls_, kLink); !st.ok()) return fail(failure(st));
    inTLS = true;
    for (;;) {
      Socket::Step step = sock_.Handshake();
      if (!step.error.ok()) return fail(failure(step.error));
      if (step.done) break;
      Woke w = Await(sock_.fd(), step.wait, deadline);
      if (w == Woke::kClosing) {
        closing = true;
        return fail(Closed());
      }
      if (w == Woke::kTimeout) return fail(failure(base::Errorf("no handshake in time")));
    }
  }
  std::string hello;
  ConnectOptions co{.username = o_.config.Username,
                    .password = o_.config.Password,
                    .keepAliveSeconds = static_cast<uint16_t>(o_.keepAlive.count())};
  if (base::Status st = AppendConnect(hello, co); !st.ok()) return fail(st);
  for (size_t at = 0; at < hello.size() || sock_.Backlogged();) {
    iovec v{hello.data() + at, hello.size() - at};
    Socket::Io io = sock_.Write({&v, at < hello.size() ? size_t{1} : size_t{0}});
    if (!io.error.ok()) return fail(failure(io.error));
    at += io.n;
    if (at == hello.size() && !sock_.Backlogged()) break;
    Woke w = Await(sock_.fd(), POLLOUT, deadline);
    if (w == Woke::kClosing) {
      closing = true;
      return fail(Closed());
    }
    if (w == Woke::kTimeout) return fail(failure(base::Errorf("CONNECT not written in time")));
  }
  for (;;) {
    auto p = reader_.Next();
    if (!p) return fail(p.error());
    if (p->has_value()) {
      const Packet& packet = **p;
      if (packet.type != PacketType::kConnack) {
        return fail(base::Errorf("MQTT protocol error: the broker sent packet type {} before CONNACK",
                                 static_cast<int>(packet.type)));
      }
      if (packet.returnCode != 0) {
        return fail(base::Status(base::Code::kUnavailable,
                                 fmt::format("MQTT error [{}]: CONNACK return code", packet.returnCode),
                                 base::Errorf("{}", ConnackReason(packet.returnCode))));
      }
      break;
    }
    Woke w = Await(sock_.fd(), sock_.ReadWantsWrite() ? POLLOUT : POLLIN, deadline);
    if (w == Woke::kClosing) {
      closing = true;
      return fail(Closed());
    }
    if (w == Woke::kTimeout) return fail(failure(base::Errorf("no CONNACK in time")));
    std::span<uint8_t> room = reader_.Room();
    Socket::Io io = sock_.Read(room);
    if (!io.error.ok()) return fail(failure(io.error));
    reader_.Commit(io.n);
  }
  if (reader_.buffered() > 0) return fail(base::Errorf("MQTT protocol error: the broker sent data after CONNACK unasked"));

  // Live: the buffer goes first, before anything published from now on.
  size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (closing_ && !first) {
      closing = true;
      return fail(Closed());
    }
    // At most once a buffered message has no publish waiting on it: it gets a deadline of its own from
    // now, as a message published now would.
    const auto drainBy = Clock::now() + o_.timeout;
    for (auto& m : buffer_) {
      if (qos_ == 0) m.deadline = drainBy;
      Enqueue(std::move(m));
    }
    buffer_.clear();
    connected_ = true;
    dropped = std::exchange(droppedThisOutage_, 0);
  }
  idSeq_.assign(idSeq_.size(), 0);
  idsInUse_ = 0;
  inflight_.clear();
  aheadInflight_.clear();
  inflightBase_ = nextSeq_ = expiryCursor_ = 0;
  frontWritten_ = 0;
  pingOutstanding_ = false;
  lastWrite_ = Clock::now();
  lines_.emplace_back(logger::Severity::kInfo, "MQTT 已连接");
  if (dropped > 0) {
    lines_.emplace_back(logger::Severity::kWarn, fmt::format("MQTT 离线缓存已满: 丢弃={}. 最早的消息已丢弃", dropped));
  }
  Flush();
  return base::Status::Ok();
}

// Waits until `fd` (when not -1) is ready for `events`, `until` passes or Close begins, while the
// connection is not live; meanwhile fails the buffered publishes whose deadline passes.
Client::Woke Client::Await(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto now = Clock::now();
    auto wakeAt = until;
    {
      std::lock_guard lk(mu_);
      if (closing_) return Woke::kClosing;
      ExpireBufferLocked(now);
      if (qos_ > 0 && !buffer_.empty()) wakeAt = std::min(wakeAt, buffer_.front().deadline);
      idle_ = true;
    }
    Flush();
    if (now >= until) return Woke::kTimeout;
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, events, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, PollTimeout(wakeAt));
    if (n < 0 && errno != EINTR) return Woke::kTimeout;
    if (fds[0].revents != 0) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = read(wake_, &v, sizeof v);
    }
    if (fd >= 0 && fds[1].revents != 0) return Woke::kReady;
  }
}

// At least once, a buffered publish fails at its deadline and leaves the buffer. Caller holds mu_.
void Client::ExpireBufferLocked(Clock::time_point now) {
  if (qos_ == 0) return;
  while (!buffer_.empty() && buffer_.front().deadline <= now) {
    Message& m = buffer_.front();
    if (m.done != nullptr) answers_.emplace_back(std::exchange(m.done, nullptr), PublishResult{TimedOut()});
    dropped_.fetch_add(1, std::memory_order_relaxed);
    buffer_.pop_front();
  }
}

// Moves the queued publishes behind the thread's own. Caller holds mu_.
void Client::TakeQueueLocked() {
  queuedBytes_ -= std::min(queuedBytes_, std::exchange(releasedBytes_, 0));
  for (auto& m : queue_) Enqueue(std::move(m));
  queue_.clear();
}

// Puts `m` in writing order: a routine message behind every message not yet written; an urgent one behind
// the urgent ones only, after taking along, in their order, the routine messages of its topic not yet
// written (and a partly written message, which must stay first).
void Client::Enqueue(Message m) {
  if (!m.urgent) {
    pending_.push_back(std::move(m));
    return;
  }
  if (urgent_.empty() && frontWritten_ > 0) {
    pending_.front().ahead = true;
    urgent_.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  const std::string_view topic = PublishTopic(m.packet);
  auto keep = pending_.begin();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (PublishTopic(it->packet) == topic) {
      it->ahead = true;
      urgent_.push_back(std::move(*it));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  pending_.erase(keep, pending_.end());
  m.ahead = true;
  urgent_.push_back(std::move(m));
}

// The next message to write, or null.
Client::Message* Client::First() {
  if (!urgent_.empty()) return &urgent_.front();
  return pending_.empty() ? nullptr : &pending_.front();
}

void Client::PopFirst() {
  if (!urgent_.empty()) {
    urgent_.pop_front();
  } else {
    pending_.pop_front();
  }
}

// True when the next write has bytes to offer: the rest of a partly written message or a message that
// may be written now.
bool Client::CanWrite() {
  if (frontWritten_ > 0) return true;
  const Message* m = First();
  return m != nullptr && CanSend(*m);
}

// Serves the live connection until it is lost (the reason) or Close has been served (ok).
base::Status Client::Serve(std::unique_lock<std::mutex>& turn) {
  auto closeBy = Clock::time_point::max();
  bool again = false;  // the last write took everything offered and more waits: look again at once
  for (;;) {
    bool closing;
    {
      std::lock_guard lk(mu_);
      idle_ = false;
      TakeQueueLocked();
      closing = closing_;
    }
    auto now = Clock::now();
    if (closing && closeBy == Clock::time_point::max()) closeBy = now + o_.closeGrace;
    Expire(now);

    base::Status lost;
    if (pingOutstanding_ && now - pingSentAt_ >= o_.pingTimeout) {
      lost = base::Errorf("no PINGRESP within {} ms", o_.pingTimeout.count());
    }
    const bool waiting = CanWrite() || sock_.Backlogged();
    if (lost.ok() && now - lastWrite_ >= o_.keepAlive) {
      if (waiting) {
        lost = base::Errorf("the socket took nothing for {} s", o_.keepAlive.count());
      } else if (!pingOutstanding_) {
        Message ping;
        AppendPingreq(ping.packet);
        ping.deadline = Clock::time_point::max();
        (urgent_.empty() ? pending_ : urgent_).push_front(std::move(ping));  // nothing is partly written
        pingOutstanding_ = true;
        pingSentAt_ = now;
      }
    }
    const bool settled = urgent_.empty() && pending_.empty() && frontWritten_ == 0 && !sock_.Backlogged() &&
                         std::none_of(inflight_.begin(), inflight_.end(), [](const Message& m) { return m.done; });
    if (lost.ok() && closing && (settled || now >= closeBy)) {
      // Work in progress is done or out of time: say goodbye when the stream is at a packet boundary.
      if (frontWritten_ == 0) {
        std::string bye;
        AppendDisconnect(bye);
        iovec v{bye.data(), bye.size()};
        sock_.Write({&v, 1});
      }
      Flush();
      return base::Status::Ok();
    }
    bool wrote = false;
    if (lost.ok()) {
      again = false;
      wrote = WriteTurn(lost);
      again = wrote && lost.ok() && frontWritten_ == 0 && CanWrite();
    }
    if (!lost.ok()) {
      Flush();
      return lost;
    }

    // Sleep until the socket is ready, a publish arrives while the thread sleeps, or the next deadline.
    const bool wantWrite = CanWrite() || sock_.WantsWritable();
    auto wakeAt = closeBy;
    for (const auto& m : urgent_) {
      if (!m.dead) wakeAt = std::min(wakeAt, m.deadline);
    }
    for (const auto& m : pending_) {  // only a partly written front can be dead
      if (m.dead) continue;
      wakeAt = std::min(wakeAt, m.deadline);
      break;
    }
    if (expiryCursor_ < nextSeq_) wakeAt = std::min(wakeAt, inflight_[expiryCursor_ - inflightBase_].deadline);
    for (uint64_t seq : aheadInflight_) wakeAt = std::min(wakeAt, inflight_[seq - inflightBase_].deadline);
    wakeAt = std::min(wakeAt, pingOutstanding_ ? pingSentAt_ + o_.pingTimeout : lastWrite_ + o_.keepAlive);
    int timeout = again ? 0 : PollTimeout(wakeAt);
    {
      // The bytes written or expired leave the queue's count before their publishes are told, so a
      // publish made on hearing of them finds the room.
      std::lock_guard lk(mu_);
      queuedBytes_ -= std::min(queuedBytes_, std::exchange(releasedBytes_, 0));
      if (!queue_.empty() || closing_ != closing) {
        timeout = 0;
      } else if (timeout != 0) {
        idle_ = true;
      }
    }
    Flush();
    // Waiting for PUBACKs with nothing to send: no outgoing packet carries our acknowledgement, so ask
    // for it to go at once, or a broker writing with Nagle's algorithm holds the next PUBACKs back.
    if (timeout != 0 && !wantWrite && idsInUse_ > 0) sock_.QuickAck();
    pollfd fds[2] = {{wake_, POLLIN, 0}, {sock_.fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
    // Publishers may write while the thread sleeps (see PublisherTurn).
    sleepUntil_ = timeout == 0 ? Clock::time_point::min() : wakeAt;
    turn.unlock();
    int n = poll(fds, 2, timeout);
    const int pollErrno = errno;
    turn.lock();
    if (n < 0 && pollErrno != EINTR) return base::Errorf("poll: {}", strerror(pollErrno));
    if (fds[0].revents != 0) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = read(wake_, &v, sizeof v);
    }
    if (!deferredError_.ok()) {
      Flush();
      return std::exchange(deferredError_, base::Status::Ok());
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ||
        ((fds[1].revents & POLLOUT) != 0 && sock_.ReadWantsWrite())) {
      if (base::Status st = ReadTurn(); !st.ok()) {
        Flush();
        return st;
      }
      Flush();
    }
  }
}

// True when `m` may be written now: anything but a QoS 1 publish without an identifier while the window
// is full.
bool Client::CanSend(const Message& m) const {
  if (m.idAt == 0 || m.id != 0) return true;
  return idsInUse_ < o_.window && inflight_.size() < 4 * o_.window;
}

uint16_t Client::ReserveId() {
  while (idSeq_[nextId_] != 0) nextId_ = nextId_ == 65535 ? 1 : nextId_ + 1;
  const uint16_t id = nextId_;
  nextId_ = nextId_ == 65535 ? 1 : nextId_ + 1;
  idSeq_[id] = kReserved;
  ++idsInUse_;
  return id;
}

// Fails the publishes whose deadline has passed: those not yet started leave the queue; one partly
// written keeps its bytes (the stream must stay whole) and is only told; an in-flight one keeps its
// identifier until its PUBACK or the end of the connection, so the identifier is never given twice.
void Client::Expire(Clock::time_point now) {
  auto drop = [&](Message& m) {
    Fail(m, TimedOut());
    if (m.counted) releasedBytes_ += m.packet.size();
    if (m.id != 0) {
      idSeq_[m.id] = 0;
      --idsInUse_;
    }
  };
  if (frontWritten_ > 0) {
    Message& m = *First();
    if (!m.dead && m.deadline <= now) Fail(m, TimedOut());
  }
  // urgent_ is in no deadline order, and short: searched whole.
  size_t kept = frontWritten_ > 0 && !urgent_.empty() ? 1 : 0;
  for (size_t i = kept; i < urgent_.size(); ++i) {
    if (urgent_[i].deadline <= now) {
      drop(urgent_[i]);
      continue;
    }
    if (i != kept) urgent_[kept] = std::move(urgent_[i]);
    ++kept;
  }
  urgent_.resize(kept);
  const size_t first = frontWritten_ > 0 && urgent_.empty() ? 1 : 0;  // the first that may leave pending_
  while (pending_.size() > first && pending_[first].deadline <= now) {
    drop(pending_[first]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(first));
  }
  auto expire = [&](Message& m) {
    if (!m.acked && !m.dead) {
      Fail(m, TimedOut());
      m.packet = std::string();  // never sent again: only the identifier stays reserved
    }
  };
  // Messages written in publishing order have growing deadlines: the cursor stops at the first not due.
  // One written ahead of that order is set aside and watched on its own.
  while (expiryCursor_ < nextSeq_) {
    Message& m = inflight_[expiryCursor_ - inflightBase_];
    if (m.ahead && m.deadline > now) {
      if (!m.acked) aheadInflight_.push_back(expiryCursor_);
    } else if (m.deadline > now) {
      break;
    } else {
      expire(m);
    }
    ++expiryCursor_;
  }
  std::erase_if(aheadInflight_, [&](uint64_t seq) {
    if (seq < inflightBase_) return true;  // acknowledged and gone
    Message& m = inflight_[seq - inflightBase_];
    if (m.acked || m.dead) return true;
    if (m.deadline > now) return false;
    expire(m);
    return true;
  });
}

// Tells `m` its failure; one that came from the offline buffer counts as dropped and is logged.
void Client::Fail(Message& m, const base::Status& st) {
  m.dead = true;
  if (m.done != nullptr) answers_.emplace_back(std::exchange(m.done, nullptr), PublishResult{st});
  if (m.fromBuffer) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    ++failedFromBuffer_;
    lastFailure_ = st;
  }
}

// One gathered write of what is ready, in order; false when nothing was written. A failed write sets
// `error`.
bool Client::WriteTurn(base::Status& error) {
  iovec parts[kMaxBatch];
  size_t count = 0;
  // Adds `m` to the write; false when it (and so everything after it) must wait.
  auto add = [&](Message& m) {
    if (count == kMaxBatch) return false;
    const size_t skip = count == 0 ? frontWritten_ : 0;
    if (skip == 0 && !CanSend(m)) return false;
    if (m.idAt != 0 && m.id == 0) {
      m.id = ReserveId();
      SetPacketId(m.packet, m.idAt, m.id, m.sentBefore);
    }
    parts[count++] = {m.packet.data() + skip, m.packet.size() - skip};
    return true;
  };
  bool more = true;
  for (auto it = urgent_.begin(); more && it != urgent_.end(); ++it) more = add(*it);
  for (auto it = pending_.begin(); more && it != pending_.end(); ++it) more = add(*it);
  if (count == 0) {
    // TLS: what the socket took earlier and the network did not goes on by itself.
    if (sock_.Backlogged()) {
      Socket::Io io = sock_.Write({});
      if (!io.error.ok()) error = io.error;
    }
    return false;
  }
  Socket::Io io = sock_.Write({parts, count});
  if (!io.error.ok()) {
    error = io.error;
    return false;
  }
  if (io.n == 0) return false;
  lastWrite_ = Clock::now();
  size_t left = io.n;
  while (left > 0) {
    Message& m = *First();
    const size_t rest = m.packet.size() - frontWritten_;
    if (left < rest) {
      frontWritten_ += left;
      break;
    }
    left -= rest;
    frontWritten_ = 0;
    Written(m);
    PopFirst();
  }
  return true;
}

// `m` is wholly on the socket: at most once it is done; at least once it waits for its PUBACK.
void Client::Written(Message& m) {
  if (m.counted) releasedBytes_ += m.packet.size();
  if (m.idAt == 0) {
    if (m.dead) return;
    if (m.done != nullptr) {
      answers_.emplace_back(std::exchange(m.done, nullptr), PublishResult{});
    } else if (m.fromBuffer) {
      sentFromBuffer_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (m.dead) m.packet = std::string();  // timed out while being written: only its identifier stays reserved
  idSeq_[m.id] = nextSeq_ + 1;
  ++nextSeq_;
  inflight_.push_back(std::move(m));
}

// Reads what the broker sent and acts on each packet; the error when the connection is to end.
base::Status Client::ReadTurn() {
  for (;;) {
    std::span<uint8_t> room = reader_.Room();
    Socket::Io io = sock_.Read(room);
    if (!io.error.ok()) return io.error;
    if (io.again) return base::Status::Ok();
    reader_.Commit(io.n);
    for (;;) {
      auto p = reader_.Next();
      if (!p) return p.error();
      if (!p->has_value()) break;
      switch ((*p)->type) {
        case PacketType::kPuback:
          Ack((*p)->packetId);
          break;
        case PacketType::kPingresp:
          pingOutstanding_ = false;
          break;
        default:
          return base::Errorf("MQTT protocol error: unexpected CONNACK on a live connection");
      }
    }
    if (io.n < room.size()) return base::Status::Ok();
  }
}

// Settles the in-flight publish sent under `id`; an identifier not in flight (a late or stray PUBACK)
// is ignored.
void Client::Ack(uint16_t id) {
  const uint64_t s = idSeq_[id];
  if (s == 0 || s == kReserved) return;
  idSeq_[id] = 0;
  --idsInUse_;
  Message& m = inflight_[s - 1 - inflightBase_];
  m.acked = true;
  if (m.done != nullptr) {
    answers_.emplace_back(std::exchange(m.done, nullptr), PublishResult{});
    if (m.fromBuffer) sentFromBuffer_.fetch_add(1, std::memory_order_relaxed);
  }
  m.packet = std::string();
  while (!inflight_.empty() && inflight_.front().acked) {
    inflight_.pop_front();
    ++inflightBase_;
  }
  expiryCursor_ = std::max(expiryCursor_, inflightBase_);
}

// The connection is gone: log it, and keep what has not been delivered in the offline buffer, in order.
// At least once, the publishes in flight go back to the front of the buffer (re-sent once connected,
// within their own deadline; the broker may then see a message twice, which this mode allows). At most
// once, a message wholly written is gone with the connection; one not (wholly) written is kept.
void Client::Lose(const base::Status& cause) {
  sock_ = Socket();
  std::deque<Message> back;
  for (auto& m : inflight_) {
    if (m.acked || m.dead) continue;
    m.sentBefore = true;
    back.push_back(std::move(m));
  }
  inflight_.clear();
  aheadInflight_.clear();
  for (auto* waiting : {&urgent_, &pending_}) {
    for (auto& m : *waiting) {
      if (m.dead || (m.done == nullptr && !m.fromBuffer)) continue;  // failed, or the connection's own
      back.push_back(std::move(m));
    }
    waiting->clear();
  }
  frontWritten_ = 0;
  // Back in publishing order, which is deadline order (the buffer's deadlines must grow); the next
  // connection puts the urgent ones ahead again.
  std::stable_sort(back.begin(), back.end(),
                   [](const Message& a, const Message& b) { return a.deadline < b.deadline; });
  for (auto& m : back) m.ahead = false;
  {
    std::lock_guard lk(mu_);
    connected_ = false;
    for (auto& m : queue_) back.push_back(std::move(m));
    queue_.clear();
    queuedBytes_ = 0;
    releasedBytes_ = 0;
    for (auto& m : back) BufferLocked(std::move(m), answers_, lines_);
  }
  lines_.emplace_back(logger::Severity::kError, fmt::format("MQTT Lost错误: {}", cause.message()));
  Flush();
}

// Close: every publish still waiting fails; what only the offline buffer held is dropped with a warning.
void Client::Finish() {
  sock_ = Socket();
  auto fail = [&](Message& m) {
    if (m.done != nullptr) answers_.emplace_back(std::exchange(m.done, nullptr), PublishResult{Closed()});
  };
  size_t discarded = 0;
  for (auto* waiting : {&urgent_, &pending_}) {
    for (auto& m : *waiting) {
      // At most once, a message from the buffer has no publish waiting: it was only kept.
      if (m.done == nullptr && m.fromBuffer && !m.dead) ++discarded;
      fail(m);
    }
    waiting->clear();
  }
  for (auto& m : inflight_) fail(m);
  inflight_.clear();
  {
    std::lock_guard lk(mu_);
    connected_ = false;
    for (auto& m : queue_) fail(m);
    queue_.clear();
    for (auto& m : buffer_) {
      fail(m);
      ++discarded;
    }
    buffer_.clear();
  }
  dropped_.fetch_add(discarded, std::memory_order_relaxed);
  if (discarded > 0) {
    lines_.emplace_back(logger::Severity::kWarn, fmt::format("MQTT 关闭: 丢弃={}. 缓存的消息未发送", discarded));
  }
  Flush();
}

}  // namespace mq::mqtt
