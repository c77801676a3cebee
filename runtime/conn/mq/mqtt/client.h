// The MQTT transport: one connection to the broker, kept by a thread of its own, that publishes with
// quality of service 0 (at most once) or 1 (at least once) and batches its writes.
//
// A publish encodes its PUBLISH packet on the caller's thread and appends it to the connection's queue
// under a short lock. Each turn the connection's thread takes everything queued and writes as much as the
// socket takes with one gathered write, reads the broker's answers, matches each PUBACK to its publish by
// packet identifier, and tells each completion its outcome after releasing the lock. The thread also
// enforces every publish's deadline, keeps the connection alive (PINGREQ), notices its loss and makes it
// again with a growing pause.
//
// While the thread sleeps, a publisher writes the queue itself (a publisher's turn, once for a run of
// publishes: base::WakeBatch), which spares the thread a wake-up for every batch; what such a turn cannot
// finish (a socket that took only part, a full window, an error) it leaves to the thread, which it wakes
// (an eventfd). The connection's state is held by one of them at a time (turnMu_).
//
// While the connection is down, publishes wait in a bounded offline buffer and are sent in order, in the
// connection's first batches, once it is back; when it is full, the oldest routine message is dropped
// (an urgent one only when the buffer holds nothing else). See Client::PublishAsync for what each mode promises.
//
// An urgent publish (mq::WithUrgent: a fire alarm's point) is written before every routine publish not yet
// written, and takes the routine publishes of its own topic queued before it along, ahead of itself, so
// one topic's messages keep their order. Those in flight are not overtaken: at least once, it waits only
// for room in the window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/wake_batch.h"
#include "runtime/conn/mq/mqtt/codec.h"
#include "runtime/conn/mq/mqtt/socket.h"
#include "runtime/conn/mq/settings.h"
#include "runtime/conn/mq/transport.h"

namespace mq::mqtt {

struct Options {
  MQTTConfig config;
  std::chrono::milliseconds timeout{60'000};  // every publish ends within it
  LogSink log;
  Delivery delivery = Delivery::kAtMostOnce;
  std::chrono::seconds keepAlive{60};           // announced to the broker; PINGREQ after this long unsent
  std::chrono::milliseconds pingTimeout{10'000};  // no PINGRESP this long after a PINGREQ: connection lost
  std::chrono::milliseconds connectTimeout{20'000};  // TCP connect and CONNACK
  std::chrono::milliseconds reconnectMin{1'000};     // pause after a loss, doubled after each failed attempt
  std::chrono::milliseconds reconnectMax{600'000};
  std::chrono::milliseconds closeGrace{250};  // how long Close lets work in progress finish
  // QoS 1 publishes sent and not yet acknowledged, at most.
  size_t window = 1024;
  // Bytes of publishes queued on a live connection and not yet written, at most (a broker that stops
  // reading must not make memory grow): a publish beyond it fails at once. One publish is always taken
  // when nothing is queued, whatever its size. Urgent publishes may go an eighth beyond it.
  size_t maxQueuedBytes = size_t{64} << 20;
};

class Client final : public MQ {
 public:
  explicit Client(Options options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes the first connection (TCP connect and CONNACK within connectTimeout) and starts the
  // connection's thread. Errors: "MQTT error [-1]: TCP/TLS connect failure" (the reason as its cause; with
  // TLS the message goes on with the reason, a refused handshake as tls::HandshakeError says),
  // "MQTT error [<code>]: CONNACK return code" when the broker refuses, or the protocol error of a
  // malformed answer. A failed first connection is not retried and leaves no thread behind.
  base::Status Start();

  // Never blocks on the broker. At most once: done when the packet is written to the socket; while the
  // connection is down, at once with {ok, buffered=true} (the buffer's counts tell what became of it).
  // At least once: done when the broker's PUBACK arrives, also for a message kept in the offline buffer,
  // which fails when the buffer drops it. Either way a publish that has not ended by its deadline fails
  // with "MQTT 发送超时: 超过 <timeout> 毫秒未完成", and after Close with "MQTT 客户端已关闭". A topic or
  // message the protocol cannot carry fails alone.
  void PublishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                    Completion* done) override;

  BufferCounts Buffer() const override;

  // Lets work in progress finish for at most closeGrace, sends DISCONNECT, fails everything left with
  // "MQTT 客户端已关闭" and joins the connection's thread. What only waited in the offline buffer is
  // dropped with one warning. Idempotent; publishes afterwards fail at once.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;

  // One publish (or a PINGREQ/DISCONNECT of the connection's own) on its way out.
  struct Message {
    std::string packet;
    size_t idAt = 0;  // QoS 1: offset of the packet identifier in `packet`
    uint16_t id = 0;  // QoS 1: the identifier it was sent under on this connection, 0 before
    Clock::time_point deadline;
    Completion* done = nullptr;  // null once told its outcome (or for the connection's own packets)
    bool fromBuffer = false;     // passed through the offline buffer (counted in Buffer())
    bool counted = false;        // its bytes count against maxQueuedBytes
    bool sentBefore = false;     // written on an earlier connection: a re-send is flagged DUP
    bool acked = false;          // in flight: its PUBACK arrived
    bool dead = false;           // failed (its deadline passed): never sent again or counted
    bool urgent = false;         // goes ahead of the routine publishes not yet written
    bool ahead = false;          // placed out of publishing order (urgent, or taken along by one)
  };

  using Answers = std::vector<std::pair<Completion*, PublishResult>>;
  using Lines = std::vector<std::pair<logger::Severity, std::string>>;

  enum class Woke { kReady, kTimeout, kClosing };

  void Run();
  base::Status Connect(bool first, bool& closing);
  base::Status Serve(std::unique_lock<std::mutex>& turn);
  void Lose(const base::Status& cause);
  void Finish();

  Woke Await(int fd, short events, Clock::time_point until);
  void ExpireBufferLocked(Clock::time_point now);
  void BufferLocked(Message m, Answers& answers, Lines& lines);
  void TakeQueueLocked();
  void Enqueue(Message m);
  Message* First();
  void PopFirst();
  bool CanWrite();
  void Expire(Clock::time_point now);
  bool WriteTurn(base::Status& error);
  base::Status ReadTurn();
  void Ack(uint16_t id);
  uint16_t ReserveId();
  bool CanSend(const Message& m) const;
  void Written(Message& m);
  void Fail(Message& m, const base::Status& st);
  void Flush();
  void WakeThread();
  void PublisherTurn();
  base::Status TimedOut() const;

  const Options o_;
  const int qos_;
  // What a publisher's batch gives when its run ends: a publisher's turn, or a wake-up of the connection's
  // thread (its eventfd). Shared: a mapping worker may hold it in its batch (base::WakeBatch) and give it
  // after this client is gone; Close detaches it.
  class Kick;
  std::shared_ptr<Kick> kick_;
  int wake_ = -1;  // kick_'s eventfd, polled by the connection's thread

  // The connection's state below ("the connection's thread alone") belongs to whoever holds turnMu_: the
  // connection's thread at all times except while it sleeps in Serve's poll, and then a publisher's turn
  // that takes it without waiting. Taken before mu_.
  std::mutex turnMu_;

  // Shared with the publishers, under mu_.
  mutable std::mutex mu_;
  std::condition_variable started_;
  bool startDone_ = false;
  base::Status startResult_;
  bool closing_ = false;
  bool connected_ = false;  // publishes go to queue_ (else to buffer_)
  bool idle_ = false;       // nobody takes the queue (the thread sleeps): a new publish gives a kick
  std::vector<Message> queue_;  // publishes not yet taken by the thread, in order
  size_t queuedBytes_ = 0;      // bytes of counted publishes not yet written (queue_ and the thread's)
  std::deque<Message> buffer_;  // the offline buffer, in order
  size_t droppedThisOutage_ = 0;
  std::atomic<uint64_t> buffered_{0}, sentFromBuffer_{0}, dropped_{0};
  std::atomic<bool> closed_{false};  // set with closing_, read without the lock
  std::once_flag closeOnce_;

  std::shared_ptr<const tls::ClientContext> tls_;  // mq.mqtt.tls.enable: made by Start, then read only

  // The connection's thread alone, or the holder of turnMu_ (above).
  std::thread thread_;
  Socket sock_;
  PacketReader reader_;
  // Taken from the queue, not yet written, in writing order: urgent_ first (where a partly written message,
  // when there is one, is always first), then pending_. pending_ keeps publishing order, so its deadlines
  // only grow; urgent_ is short and searched whole.
  std::deque<Message> urgent_;
  std::deque<Message> pending_;
  size_t frontWritten_ = 0;      // bytes of First() already written
  size_t releasedBytes_ = 0;     // counted bytes written or expired since the last look at mu_
  std::deque<Message> inflight_; // QoS 1 written and not yet settled, in sending order
  uint64_t inflightBase_ = 0;    // sequence number of inflight_.front()
  uint64_t nextSeq_ = 0;         // sequence number of the next message to enter inflight_
  uint64_t expiryCursor_ = 0;    // in-flight messages before this sequence number are past their deadline
  // Sequence numbers of in-flight messages written ahead of their publishing order, passed by the cursor
  // before their deadline (theirs need not grow with the sequence): searched whole, at most a window's.
  std::vector<uint64_t> aheadInflight_;
  std::vector<uint64_t> idSeq_;  // packet identifier -> sequence number + 1 (kReserved while unwritten), 0 free
  size_t idsInUse_ = 0;
  uint16_t nextId_ = 1;
  Clock::time_point lastWrite_;
  Clock::time_point pingSentAt_;
  bool pingOutstanding_ = false;
  uint64_t failedFromBuffer_ = 0;  // publishes from the offline buffer that failed for good
  uint64_t loggedFailures_ = 0;    // of which the log has told
  base::Status lastFailure_;
  Answers answers_;  // told after the lock is released
  Lines lines_;      // logged after the lock is released
  // While the thread sleeps: when it wakes at the latest. A publisher's turn that puts a publish in flight
  // with an earlier deadline wakes it.
  Clock::time_point sleepUntil_;
  base::Status deferredError_;  // a write error met by a publisher's turn, for the thread to act on
};

}  // namespace mq::mqtt
