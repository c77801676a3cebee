#include "runtime/conn/mq/amqp/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "runtime/conn/mq/amqp/frames.h"
#include "runtime/conn/mq/log.h"
#include "runtime/conn/tls/tls.h"

namespace mq::amqp {

namespace {

constexpr int kHeartbeatSeconds = 10;
// The longest, in milliseconds, a connection's thread waits for the socket before it looks again: it
// then calls the library, which sends heartbeats when due.
constexpr int kReadSliceMs = 1000;
constexpr amqp_channel_t kChannel = 1;
constexpr const char* kDefaultVHost = "/";
// Every message's properties.
constexpr std::string_view kContentType = "text/plain";
constexpr uint8_t kTransient = 1;   // delivery mode at most once
constexpr uint8_t kPersistent = 2;  // delivery mode at least once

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

// Waits until the non-blocking connect of `sock` ends, `deadline` passes or `wake` becomes readable.
// AMQP_STATUS_OK when connected, AMQP_STATUS_TIMEOUT, else AMQP_STATUS_SOCKET_ERROR.
int AwaitConnect(int sock, Clock::time_point deadline, int wake) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return AMQP_STATUS_TIMEOUT;
    pollfd fds[2] = {{sock, POLLOUT, 0}, {wake, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, kReadSliceMs)));
    if (n < 0 && errno != EINTR) return AMQP_STATUS_SOCKET_ERROR;
    if (n <= 0) continue;
    if (fds[1].revents != 0) return AMQP_STATUS_SOCKET_ERROR;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return AMQP_STATUS_SOCKET_ERROR;
    return AMQP_STATUS_OK;
  }
}

// Connects a non-blocking TCP socket (no delay) to host:port, trying each address in turn, within
// `deadline`; gives up when `wake` becomes readable. The socket, or the client library's status for why
// not (a failed lookup, the timeout, a socket error), as the library's own connect reports them. Made
// here rather than by the library so that Abort can end the wait.
int ConnectTcp(const std::string& host, int port, Clock::time_point deadline, int wake) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED;
  int result = AMQP_STATUS_SOCKET_ERROR;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int sock = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (sock < 0) continue;
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(sock, a->ai_addr, a->ai_addrlen) == 0 ? AMQP_STATUS_OK
             : errno == EINPROGRESS                        ? AwaitConnect(sock, deadline, wake)
                                                           : AMQP_STATUS_SOCKET_ERROR;
    if (rc == AMQP_STATUS_OK) {
      result = sock;
      break;
    }
    close(sock);
    result = rc;
    if (rc == AMQP_STATUS_TIMEOUT) break;
  }
  freeaddrinfo(list);
  return result;
}

constexpr std::string_view kLink = "mq.rabbit";  // the setting's name, in TLS errors

// The client library's TLS socket for `c` (mq.rabbit.tls), connected and through its handshake within
// `deadline`: the certificate is checked by OpenSSL during the handshake (the chain against the CA file
// or the system's roots, and the host name or IP address), the library's own name check left off. The
// socket's descriptor, or the error: a refused handshake as tls::HandshakeError with OpenSSL's reason.
base::Result<int> OpenTLS(amqp_connection_state_t state, const RabbitMQConfig& c, Clock::time_point deadline) {
  const std::string where = fmt::format("{}:{}", c.Host, c.Port);
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (socket == nullptr) return tls::HandshakeError(kLink, where, tls::ErrorReason("cannot make a TLS socket"));
  amqp_ssl_socket_set_ssl_versions(socket, AMQP_TLSv1_2, AMQP_TLSvLATEST);
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  tls::ApplyChecks(ctx, c.TLS.VerifyHostname, c.Host);
  if (!c.TLS.CAFile.empty()) {
    if (int rc = amqp_ssl_socket_set_cacert(socket, c.TLS.CAFile.c_str()); rc != AMQP_STATUS_OK) {
      return tls::FileError(kLink, where, "caFile", c.TLS.CAFile, tls::ErrorReason(amqp_error_string2(rc)));
    }
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (!c.TLS.CertFile.empty()) {
    int rc = amqp_ssl_socket_set_key(socket, c.TLS.CertFile.c_str(), c.TLS.KeyFile.c_str());
    if (rc != AMQP_STATUS_OK) {
      return tls::FileError(kLink, where, "certFile", c.TLS.CertFile, tls::ErrorReason(amqp_error_string2(rc)));
    }
  }
  tls::ErrorReason("");  // starts the handshake with an empty error queue
  timeval left = Remaining(deadline);
  if (int rc = amqp_socket_open_noblock(socket, c.Host.c_str(), c.Port, &left); rc != AMQP_STATUS_OK) {
    if (rc == AMQP_STATUS_SSL_CONNECTION_FAILED || rc == AMQP_STATUS_SSL_ERROR ||
        rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED || rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED) {
      return tls::HandshakeError(kLink, where, tls::ErrorReason(amqp_error_string2(rc)));
    }
    return base::Errorf("dial tcp {}: {}", where, amqp_error_string2(rc));
  }
  return amqp_socket_get_sockfd(socket);
}

}  // namespace

// The connection's state, shared by the publishes, the connection's thread and the owner.
struct Connection::Io {
  Io(const RabbitMQConfig& c, std::chrono::milliseconds t, bool alo)
      : config(c), timeout(t), atLeastOnce(alo), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Stops the thread before the library's connection is destroyed, so it is never destroyed while
  // another thread is inside a call.
  ~Io() {
    StopIo();
    if (state != nullptr) amqp_destroy_connection(state);
    if (fd.load() >= 0) close(fd.load());
    if (wake >= 0) close(wake);
  }

  base::Status Open(Clock::time_point deadline);
  void Submit(std::shared_ptr<Ticket> t);
  void Close(Clock::time_point deadline, const LogSink& log);

  // Wakes the connection's thread out of its poll (and an Open out of its connect).
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  }

  // Ends the connection's thread and waits for it. Never called from that thread.
  void StopIo() {
    stop.store(true);
    if (wake >= 0) Wake();
    if (thread.joinable()) thread.join();
  }

  void Run();
  void Loop(Answers& answers);
  int ExpireLocked(Answers& answers);
  void SendLocked(const std::vector<std::shared_ptr<Ticket>>& batch, Answers& answers);
  int OpenChannelLocked();
  bool FlushLocked(Answers& answers);
  bool PublishTLSLocked(const std::shared_ptr<Ticket>& t, std::string_view messageId, Answers& answers);
  void DrainLocked(Answers& answers);
  void Dispatch(const amqp_frame_t& frame, Answers& answers);
  void Settle(uint64_t tag, bool multiple, const base::Status& st, Answers& answers);
  void BreakLocked(const base::Status& err, Answers& answers);

  const RabbitMQConfig config;
  const std::chrono::milliseconds timeout;  // every publish ends within it
  // At least once: messages are persistent and mandatory, each carries its delivery tag as message id, and
  // a message the broker returns as unroutable fails.
  const bool atLeastOnce;

  amqp_connection_state_t state = nullptr;
  // A duplicate of the library's socket: ours to poll, write and shut down, closed last. Set once by Open.
  std::atomic<int> fd{-1};
  const int wake;  // eventfd that wakes the connection's thread, and an Open in its connect
  std::atomic<bool> aborted{false};

  std::timed_mutex mu;  // every library call, and the members below
  bool channelOpen = false;
  uint64_t nextTag = 1;  // the delivery tag the broker gives the channel's next publish
  // Publishes sent on the open channel and not yet answered, by delivery tag.
  std::map<uint64_t, std::shared_ptr<Ticket>> pending;
  base::Status failure;  // why the connection broke
  std::string out;       // frames encoded and not yet written
  // A basic.return was read: the content header that follows names the returned message; its reason.
  bool returnPending = false;
  std::string returnText;

  std::mutex queueMu;  // the members below
  std::vector<std::shared_ptr<Ticket>> queue;  // publishes not yet taken by the thread, in order
  bool ioIdle = false;                         // the thread waits for bytes: wake it to send
  bool ioDone = false;                         // the thread has ended: publishes fail at once
  base::Status endedWith;                      // why it ended

  std::atomic<bool> broken{false};  // set once, under mu; read without it
  std::atomic<bool> stop{false};    // the thread is to end
  // Set while the thread's writes and library calls are under way: their deadline in steady-clock ticks,
  // else 0.
  std::atomic<Clock::rep> sendDeadline{0};
  // The publishes the thread took from the queue in its current turn; only the thread touches them.
  std::vector<std::shared_ptr<Ticket>> taken;
  std::thread thread;
};

base::Status Connection::Io::Open(Clock::time_point deadline) {
  // Host, credentials and virtual host go to the client as they stand (no address text to parse), so
  // user names and passwords may hold any character, '@', ':', '/', '%' and non-ASCII included.
  const char* vhost = config.VHost.empty() ? kDefaultVHost : config.VHost.c_str();
  state = amqp_new_connection();
  int sock = -1;
  if (config.TLS.Enable) {
    // The library connects and makes the handshake itself (it owns the TLS stream): an Abort meanwhile
    // waits for the deadline.
    if (state == nullptr || wake < 0) return base::Errorf("creating the TCP socket failed");
    auto opened = OpenTLS(state, config, deadline);
    if (!opened) return opened.error();
    sock = *opened;
    if (aborted.load()) return Closed();
  } else {
    amqp_socket_t* socket = state != nullptr ? amqp_tcp_socket_new(state) : nullptr;
    if (socket == nullptr || wake < 0) return base::Errorf("creating the TCP socket failed");
    sock = ConnectTcp(config.Host, config.Port, deadline, wake);
    if (aborted.load()) {
      if (sock >= 0) close(sock);
      return Closed();
    }
    if (sock < 0) return base::Errorf("dial tcp {}:{}: {}", config.Host, config.Port, amqp_error_string2(sock));
    amqp_tcp_socket_set_sockfd(socket, sock);  // the library's from here on, closed with the connection
  }
  fd.store(fcntl(sock, F_DUPFD_CLOEXEC, 0));
  if (fd.load() < 0) return base::Errorf("creating the TCP socket failed");
  if (aborted.load()) return Closed();  // Abort may have come before the descriptor was there to shut down
  timeval left = Remaining(deadline);
  amqp_set_handshake_timeout(state, &left);
  amqp_set_rpc_timeout(state, &left);
  amqp_rpc_reply_t reply = amqp_login(state, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                      AMQP_SASL_METHOD_PLAIN, config.Username.c_str(), config.Password.c_str());
  if (aborted.load()) return Closed();
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return base::Errorf("{}", ReplyText(reply));
  left = Remaining(deadline);
  amqp_set_rpc_timeout(state, &left);
  amqp_channel_open(state, kChannel);
  reply = amqp_get_rpc_reply(state);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    amqp_confirm_select(state, kChannel);
    reply = amqp_get_rpc_reply(state);
  }
  if (aborted.load()) return Closed();
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
      return TimedOut(timeout);
    }
    return base::Errorf("{}", ReplyText(reply));
  }
  channelOpen = true;
  thread = std::thread([this] { Run(); });
  return base::Status::Ok();
}

void Connection::Io::Submit(std::shared_ptr<Ticket> t) {
  bool wakeIt;
  {
    std::lock_guard lk(queueMu);
    if (ioDone) {
      Answer(*t, endedWith);
      return;
    }
    queue.push_back(std::move(t));
    wakeIt = ioIdle;
    ioIdle = false;
  }
  if (wakeIt) Wake();
}

void Connection::Io::Close(Clock::time_point deadline, const LogSink& log) {
  Answers answers;
  {
    std::unique_lock lk(mu, std::defer_lock);
    if (!lk.try_lock_until(deadline)) {  // a send stuck until the deadline: shutting the socket ends it
      shutdown(fd.load(), SHUT_RDWR);
      lk.lock();
    }
    if (!broken.load()) {
      timeval left = Remaining(deadline);
      amqp_set_rpc_timeout(state, &left);
      amqp_rpc_reply_t reply = amqp_connection_close(state, AMQP_REPLY_SUCCESS);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        Emit(log, logger::Severity::kError, fmt::format("rabbitmq close error: {}", ReplyText(reply)));
      }
      // Answers that arrived before the broker's close-ok were kept aside by the library.
      amqp_frame_t frame;
      timeval zero{0, 0};
      while (!broken.load() && amqp_frames_enqueued(state) &&
             amqp_simple_wait_frame_noblock(state, &frame, &zero) == AMQP_STATUS_OK) {
        Dispatch(frame, answers);
      }
    }
    BreakLocked(Closed(), answers);
  }
  AnswerAll(answers);
  StopIo();
}

// The connection's thread: the loop, then whatever ended it. Any end but a stop leaves the connection
// broken (an unexpected one with "AMQP 连接线程已结束"), so its owner makes a new one for the next
// publish; every publish not yet answered fails with the reason.
void Connection::Io::Run() {
  Answers answers;
  base::Status unexpected = base::Errorf("AMQP 连接线程已结束");
  try {
    Loop(answers);
  } catch (const std::exception& e) {
    unexpected = base::Errorf("AMQP 连接线程已结束: {}", e.what());
  } catch (...) {
  }
  base::Status ended = Closed();
  {
    std::lock_guard lk(mu);
    if (!stop.load() && !broken.load()) BreakLocked(unexpected, answers);
    if (broken.load()) ended = failure;
  }
  // Outcomes settled before the end go first; a publish answered already ignores the later answers.
  AnswerAll(answers);
  for (auto& t : taken) Answer(*t, ended);
  taken.clear();
  std::vector<std::shared_ptr<Ticket>> left;
  {
    std::lock_guard lk(queueMu);
    ioDone = true;
    endedWith = ended;
    left.swap(queue);
  }
  for (auto& t : left) Answer(*t, ended);
}

// Each turn takes every queued publish (into `taken`) and sends them under one hold of the lock, then
// dispatches every frame the broker has sent, then answers the publishes settled after releasing the
// lock. It waits for bytes (without the lock) only when nothing is queued, and calls the library at least
// every slice, which sends heartbeats when due. Returns when the connection breaks or the thread is told
// to stop.
void Connection::Io::Loop(Answers& answers) {
  int sliceMs = kReadSliceMs;
  while (!stop.load() && !broken.load()) {
    {
      std::lock_guard lk(queueMu);
      taken.swap(queue);
      ioIdle = taken.empty();
    }
    PutUrgentFirst(taken);
    if (taken.empty()) {
      pollfd fds[2] = {{fd.load(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, sliceMs) < 0 && errno != EINTR) {
        std::lock_guard lk(mu);
        BreakLocked(base::Errorf("poll: {}", std::strerror(errno)), answers);
        return;
      }
      if (fds[1].revents != 0) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = read(wake, &n, sizeof n);
      }
      if (stop.load()) return;
    }
    {
      std::lock_guard lk(mu);  // held by others only to close the connection
      // A send stuck past this deadline is broken off by the owner (BreakStuckSend).
      sendDeadline.store((Clock::now() + timeout).time_since_epoch().count());
      SendLocked(taken, answers);
      if (!broken.load()) DrainLocked(answers);
      sendDeadline.store(0);
      sliceMs = ExpireLocked(answers);
    }
    taken.clear();
    AnswerAll(answers);
  }
}

// Fails the publishes sent and unanswered whose deadline has passed (an answer arriving later finds
// nobody) and returns how long, in milliseconds, the thread may wait for bytes before the next deadline
// or heartbeat is due. Caller holds mu.
int Connection::Io::ExpireLocked(Answers& answers) {
  const auto now = Clock::now();
  // Deadlines grow with delivery tags, but for publishes sent ahead of their order (urgent ones and those
  // they took along): every publish gets the same timeout, and a closed channel leaves nothing pending
  // behind it when its tags restart.
  Clock::time_point next = now + std::chrono::milliseconds(kReadSliceMs);
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second->deadline > now) {
      next = std::min(next, it->second->deadline);
      if (!it->second->ahead) break;
      ++it;
      continue;
    }
    answers.emplace_back(std::move(it->second), TimedOut(timeout));
    it = pending.erase(it);
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, kReadSliceMs));
}

// Sends the messages of `batch` in order, in as few writes as the channel allows, recording each under
// its delivery tag. A message whose publish has given up is not sent; one the protocol cannot carry
// fails alone; a failed write breaks the connection and fails the rest. The publishes answered go to
// `answers`. Caller holds mu.
void Connection::Io::SendLocked(const std::vector<std::shared_ptr<Ticket>>& batch, Answers& answers) {
  const auto frameMax = static_cast<uint32_t>(amqp_get_frame_max(state));
  for (const auto& t : batch) {
    if (broken.load()) {
      answers.emplace_back(t, failure);
      continue;
    }
    if (Clock::now() >= t->deadline) {
      answers.emplace_back(t, TimedOut(timeout));
      continue;
    }
    if (!channelOpen) {
      // The library sends the reopening itself: what is encoded so far goes first.
      if (!FlushLocked(answers)) {
        answers.emplace_back(t, failure);
        continue;
      }
      if (int rc = OpenChannelLocked(); rc != AMQP_STATUS_OK) {
        BreakLocked(base::Errorf("{}", amqp_error_string2(rc)), answers);
        answers.emplace_back(t, failure);
        continue;
      }
    }
    char id[24];
    std::string_view messageId;
    if (atLeastOnce) {
      auto [end, ec] = std::to_chars(id, id + sizeof id, nextTag);
      messageId = std::string_view(id, static_cast<size_t>(end - id));
    }
    if (config.TLS.Enable) {
      // The library owns the TLS stream: each message goes through it (its frames written one by one)
      // instead of in one batch on the descriptor.
      if (!PublishTLSLocked(t, messageId, answers)) continue;
      pending.emplace(nextTag++, t);
      continue;
    }
    if (!AppendPublish(out,
                       {kChannel, t->exchange, t->routingKey, kContentType, atLeastOnce ? kPersistent : kTransient,
                        t->payload, atLeastOnce, messageId},
                       frameMax)) {
      answers.emplace_back(t, base::Errorf("{}", amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA)));
      continue;
    }
    pending.emplace(nextTag++, t);
  }
  FlushLocked(answers);
}

// Opens the channel again after the broker closed it, in confirm mode, without waiting for the broker's
// replies: what follows on the channel is taken in order, and a refusal closes the connection, which
// the connection's thread reports. Caller holds mu.
int Connection::Io::OpenChannelLocked() {
  amqp_channel_open_t open{amqp_empty_bytes};
  int rc = amqp_send_method(state, kChannel, AMQP_CHANNEL_OPEN_METHOD, &open);
  amqp_confirm_select_t select{0};
  if (rc == AMQP_STATUS_OK) rc = amqp_send_method(state, kChannel, AMQP_CONFIRM_SELECT_METHOD, &select);
  if (rc != AMQP_STATUS_OK) return rc;
  channelOpen = true;
  nextTag = 1;
  return AMQP_STATUS_OK;
}

// With TLS: publishes `t` through the library. False when it was not sent: a name the protocol cannot
// carry fails it alone; a failed write breaks the connection (and `t` is answered with the rest). Caller
// holds mu.
bool Connection::Io::PublishTLSLocked(const std::shared_ptr<Ticket>& t, std::string_view messageId,
                                        Answers& answers) {
  auto bytes = [](std::string_view v) { return amqp_bytes_t{v.size(), const_cast<char*>(v.data())}; };
  if (t->exchange.size() > 255 || t->routingKey.size() > 255) {
    answers.emplace_back(t,
                         base::Errorf("{}", amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA)));
    return false;
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = bytes(kContentType);
  props.delivery_mode = atLeastOnce ? kPersistent : kTransient;
  if (!messageId.empty()) {
    props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    props.message_id = bytes(messageId);
  }
  int rc = amqp_basic_publish(state, kChannel, bytes(t->exchange), bytes(t->routingKey), atLeastOnce ? 1 : 0, 0,
                              &props, bytes(t->payload));
  if (rc != AMQP_STATUS_OK) {
    BreakLocked(base::Errorf("{}", amqp_error_string2(rc)), answers);
    answers.emplace_back(t, failure);
    return false;
  }
  return true;
}

// Writes the frames encoded in `out`, all of them, and empties it. A socket that takes nothing is waited
// on; one stuck past the turn's deadline is shut down by the owner, which ends the wait. False when the
// write failed: the connection is then broken. Caller holds mu.
bool Connection::Io::FlushLocked(Answers& answers) {
  std::string_view left = out;
  const int sock = fd.load();
  while (!left.empty()) {
    ssize_t n = send(sock, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock, POLLOUT, 0};
      poll(&p, 1, kReadSliceMs);
      continue;
    }
    out.clear();
    BreakLocked(base::Errorf("{}", amqp_error_string2(AMQP_STATUS_SOCKET_ERROR)), answers);
    return false;
  }
  out.clear();
  return true;
}

// Reads every frame the connection has ready and acts on it. Caller holds mu.
void Connection::Io::DrainLocked(Answers& answers) {
  for (;;) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    int rc = amqp_simple_wait_frame_noblock(state, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      BreakLocked(base::Errorf("{}", amqp_error_string2(rc)), answers);
      return;
    }
    Dispatch(frame, answers);
    if (broken.load()) return;
    // Nothing more read: the next poll tells when there is (saves a failing read per drain).
    if (!amqp_frames_enqueued(state) && !amqp_data_in_buffer(state)) break;
  }
  amqp_maybe_release_buffers(state);
}

// Acts on one frame from the broker; the publishes it answers go to `answers`. Caller holds mu.
void Connection::Io::Dispatch(const amqp_frame_t& frame, Answers& answers) {
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    // The content of a returned message: its message id is the delivery tag it was published under.
    if (!returnPending || frame.channel != kChannel) return;
    returnPending = false;
    const auto* props = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    if (props == nullptr || (props->_flags & AMQP_BASIC_MESSAGE_ID_FLAG) == 0) return;
    std::string_view id = Text(props->message_id);
    uint64_t tag = 0;
    if (std::from_chars(id.data(), id.data() + id.size(), tag).ec != std::errc()) return;
    if (auto it = pending.find(tag); it != pending.end()) {
      answers.emplace_back(std::move(it->second),
                           base::Errorf("the broker could not route the message (basic.return): {}", returnText));
      pending.erase(it);
    }
    return;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return;  // a returned message's body
  const amqp_method_t& m = frame.payload.method;
  switch (m.id) {
    case AMQP_BASIC_RETURN_METHOD: {
      // Comes before the ack of the same message, which then finds it answered.
      auto* ret = static_cast<amqp_basic_return_t*>(m.decoded);
      returnPending = frame.channel == kChannel;
      returnText = fmt::format("{} {}", ret->reply_code, Text(ret->reply_text));
      break;
    }
    case AMQP_BASIC_ACK_METHOD: {
      auto* ack = static_cast<amqp_basic_ack_t*>(m.decoded);
      if (frame.channel == kChannel) Settle(ack->delivery_tag, ack->multiple, base::Status::Ok(), answers);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* nack = static_cast<amqp_basic_nack_t*>(m.decoded);
      if (frame.channel == kChannel) {
        Settle(nack->delivery_tag, nack->multiple, base::Errorf("the broker did not take the message (basic.nack)"),
               answers);
      }
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<amqp_channel_close_t*>(m.decoded);
      std::string text = CloseText(close->reply_code, close->reply_text);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (frame.channel != kChannel) break;
      // The broker refused one publish and dropped the channel's later ones unconfirmed; its close does
      // not say which publish it refused, so every publish still waiting on the channel fails with the
      // broker's reason. The next publish opens the channel again.
      channelOpen = false;
      base::Status err = base::Errorf("{}", text);
      for (auto& [tag, t] : pending) answers.emplace_back(std::move(t), err);
      pending.clear();
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* close = static_cast<amqp_connection_close_t*>(m.decoded);
      std::string text = CloseText(close->reply_code, close->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      BreakLocked(base::Errorf("{}", text), answers);
      break;
    }
    default:
      break;  // channel.open-ok, confirm.select-ok, channel.close-ok, a returned message
  }
}

// Answers the publish with delivery tag `tag`, and every earlier one too when `multiple`. Caller holds mu.
void Connection::Io::Settle(uint64_t tag, bool multiple, const base::Status& st, Answers& answers) {
  auto end = pending.upper_bound(tag);
  auto begin = multiple ? pending.begin() : pending.find(tag);
  if (begin == pending.end()) return;
  for (auto it = begin; it != end; ++it) answers.emplace_back(std::move(it->second), st);
  pending.erase(begin, end);
}

// Marks the connection broken and fails every publish waiting on it with `err`; the socket is shut down
// so the connection's thread wakes at once and ends. Caller holds mu.
void Connection::Io::BreakLocked(const base::Status& err, Answers& answers) {
  if (!broken.load()) {
    failure = err;
    broken.store(true);
    shutdown(fd.load(), SHUT_RDWR);
  }
  for (auto& [tag, t] : pending) answers.emplace_back(std::move(t), err);
  pending.clear();
}

Connection::Connection(const RabbitMQConfig& config, std::chrono::milliseconds timeout, bool atLeastOnce)
    : io_(std::make_unique<Io>(config, timeout, atLeastOnce)) {}

Connection::~Connection() = default;

base::Status Connection::Open(Clock::time_point deadline) { return io_->Open(deadline); }

void Connection::Abort() {
  io_->aborted.store(true);
  io_->Wake();
  if (int fd = io_->fd.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
}

void Connection::Submit(std::shared_ptr<Ticket> t) { io_->Submit(std::move(t)); }

bool Connection::broken() const { return io_->broken.load(); }

void Connection::BreakStuckSend() {
  if (io_->broken.load()) return;
  Clock::rep send = io_->sendDeadline.load();
  if (send != 0 && Clock::now().time_since_epoch().count() > send) shutdown(io_->fd.load(), SHUT_RDWR);
}

void Connection::Close(Clock::time_point deadline, const LogSink& log) { io_->Close(deadline, log); }

}  // namespace mq::amqp
