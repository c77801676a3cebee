// TcpClient: one accepted connection of a transmission device. It cuts the byte stream into frames
// (FrameReader), checks and decodes them, hands decoded entries to the mapping on the worker pool, answers
// each data or response frame with a confirmation or a denial (Outbox), remembers the addresses it heard,
// and carries the server's command frames to the device. This class is the glue; each bound lives in one
// place:
//   - received bytes: FrameReader, at most kReceiveBufferSize unconsumed bytes;
//   - outgoing frames: Outbox, reading pauses above its high-water mark, the connection closes above its
//     hard limit;
//   - mapping jobs: at most ClientEnv::jobShare of this connection's frames are queued, being mapped or
//     being delivered at once; a connection whose share is used up (or that finds the shared queue full)
//     pauses reading until one of its frames is done. At most once, a frame is answered once its mapping
//     job has been accepted; at least once (ClientEnv::confirmOnDelivery), once every point and event of
//     it has been taken by the broker or the manager, and not at all when one was not, so the device sends
//     it again. A resend of a frame still being delivered starts nothing new and is answered with it;
//   - log lines about bad frames: BadFrameLog, the first of each interval in full, the rest as one count.
//
// Threads: reads, writes, the socket and the receive state live on the connection's strand of the I/O
// loop. send, sendCommand, nextSeq, containsDevice, lastHeardAt and close may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>  // before Asio under C++20
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "internal/service/address_peers.h"
#include "internal/service/bad_frames.h"
#include "internal/service/device_figures.h"
#include "internal/service/event_loop.h"
#include "internal/service/frame_budget.h"
#include "internal/service/frame_captures.h"
#include "internal/service/frame_reader.h"
#include "internal/service/heard_addresses.h"
#include "internal/service/outbox.h"
#include "internal/service/points.h"
#include "internal/service/types.h"
#include "internal/service/worker_pool.h"
#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/framing.h"
#include "runtime/logger/logger.h"

namespace driver {
class App;
}  // namespace driver

namespace service {

class EventLoop;

// Called once with the connection id when a connection's receive loop has ended.
using ConnectionCloseHandler = std::function<void(const std::string& id)>;

// What the connections of one server share under one start: the App, the registry, the mapping pool, the
// close handler and the log context with its loggers (made once per start, not per connection; see
// ClientEnvSlot). Loggers are taken from the default logger when the environment is made; level changes
// reach them.
struct ClientEnv {
  driver::App* app = nullptr;  // outlives the connections and their mapping jobs
  std::shared_ptr<const BuiltinDevices> devices;
  WorkerPool* workers = nullptr;  // outlives the connections
  EventLoop* loop = nullptr;      // likewise: the process's stop (reading, frames accepted)
  ConnectionCloseHandler closeHandler;
  base::Context loggerCtx;  // group and project of the runtime configuration, module "客户端"
  logger::Logger log = logger::Default();     // lines written without the connection's log context
  logger::Logger ctxLog = logger::Default();  // lines written with it
  std::shared_ptr<const PointMapper> mapper;
  // The data unit decoders, made once with a sink that logs their warnings; only read afterwards.
  std::shared_ptr<const protocol::DataUnitDecoders> decoders;
  // A connection's fair share of the mapping queue: jobs of one connection queued or running at once.
  size_t jobShare = 32;
  OutboxLimits outbox;
  // Frames a connection may have handled: frameRate a second (0 = unlimited), bursts of frameBurst.
  uint32_t frameRate = 0;
  uint32_t frameBurst = 1;
  driver::Metrics* metrics = &EventLoop::NullMetrics();  // the loop's, outlives the connections
  // At least once: a data or response frame is answered only once its writes were all delivered.
  bool confirmOnDelivery = false;
  // The peer each configured address was heard from last (the server's, shared by every environment it
  // makes); null: not watched.
  std::shared_ptr<AddressPeers> peers;
  // The frame inspector's captures (the server's, shared by every environment it makes); null: none.
  std::shared_ptr<FrameCaptures> captures;
};

// The environment of the connections started with `ctx` (its log fields and cancellation are kept).
std::shared_ptr<const ClientEnv> NewClientEnv(const base::Context& ctx, driver::App& app,
                                              std::shared_ptr<const BuiltinDevices> devices, EventLoop& loop,
                                              ConnectionCloseHandler closeHandler,
                                              std::shared_ptr<AddressPeers> peers = nullptr,
                                              std::shared_ptr<FrameCaptures> captures = nullptr);

// The environment of the latest successful start, shared by a server and every connection it accepted.
// A start stores a new one whole; a connection loads it once per turn of its receive loop and decodes and
// maps the frames of that turn with it, so a connection that stays open across starts maps its next frame
// with the registry of the latest start. Its other members (the App, the pool, the limits, the delivery
// mode, the close handler) are the same in every environment of one server, and a connection keeps the
// one it was accepted with for them and for its own log lines.
class ClientEnvSlot {
 public:
  explicit ClientEnvSlot(std::shared_ptr<const ClientEnv> env = nullptr) : env_(std::move(env)) {}
  std::shared_ptr<const ClientEnv> load() const { return env_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const ClientEnv> env) { env_.store(std::move(env), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const ClientEnv>> env_;
};

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Use NewClient. `socket` must be bound to a strand of the loop's io_context; `envs` holds an
  // environment.
  TcpClient(std::string id, Socket socket, std::shared_ptr<const ClientEnvSlot> envs);
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Starts the receive loop and returns at once. Call once.
  void start();

  // Queues one whole frame for writing; frames go out in the order queued, never interleaved. Fails at
  // once with "客户端连接已断开" when the connection is closed, or when the frame would take the outbox
  // above its hard limit (which closes the connection); otherwise `done` (if given) receives the write's
  // outcome, and the start and completion are logged.
  base::Status send(base::Bytes bytes, SendDone done = {});
  // Sends a built command frame, logging it through `ctx`'s logger; a failed write is logged, never
  // returned.
  base::Status sendCommand(const base::Context& ctx, std::string_view serialNo, std::string_view tableId,
                           std::string_view deviceId, const protocol::PDU& pdu);
  // The serial number of the next command frame: 0, 1, 2 ... per connection, wrapping after 65535.
  uint16_t nextSeq() { return static_cast<uint16_t>(seq_.fetch_add(1, std::memory_order_relaxed)); }
  // Whether a frame that passed the checks came from `address` (either case) on this connection.
  bool containsDevice(std::string_view address) const;
  // Calls visit(address, last heard) for every address this connection heard and still holds (upper
  // case), each with the arrival of its last frame. Any thread; takes the heard addresses' lock shared.
  template <typename Visit>
  void eachHeard(Visit visit) const {
    heard_.each([this] { return figures_.lastHeard(); }, visit);
  }
  // When this connection last received a frame that passed the checks, on a clock shared by every
  // connection of the process (larger is later); 0 before the first. Command routing prefers the
  // connection that heard a device last: a device that reconnects while its old socket is still open
  // (half-open) is heard on the new one.
  uint64_t lastHeardAt() const { return lastHeardAt_.load(std::memory_order_relaxed); }
  // When the connection was accepted (made): a connection that has heard no valid frame long after it is
  // closed by the server.
  std::chrono::steady_clock::time_point acceptedAt() const { return acceptedAt_; }
  // Closes the socket if it is still open and returns true; later calls do nothing and return false.
  bool close();

  // The writes of the frame `key` (empty: a frame whose answer did not wait for them) have all ended;
  // `delivered` when the broker and the manager took every one. `frame`: its arrival and kind, for the
  // latency figures. Any thread.
  void frameDone(std::string key, uint16_t seq, bool delivered, FrameStamp frame);

  const std::string& id() const { return id_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  // What this connection has seen and done, for the device list. Any thread.
  const DeviceFigures& figures() const { return figures_; }

 private:
  // A frame whose mapping job is waiting for room; its answer goes out once the job is accepted.
  struct Pending {
    WorkerPool::Job job;
    base::Bytes answer;
    bool fire = false;  // a fire alarm: mapped in the pool's urgent lane, with this connection's earlier jobs
    base::Time arrival{};  // when the frame arrived, for the latency of its answer
  };

  void read();
  void onRead(const boost::system::error_code& ec, size_t n);
  // Cuts and handles buffered frames until none is left or the connection must pause (mapping share or
  // queue, outbox above its high-water mark, frame rate); then reads on, ends the connection (full
  // buffer), or waits.
  void process();
  // Continues a paused connection; a no-op unless paused. On the strand.
  void resume();
  // Posts resume() to the strand (from a worker thread or a write completion).
  void resumeLater();
  // The connection is over its frame rate: pauses it and resumes it after `wait`. On the strand.
  void throttle(std::chrono::nanoseconds wait);
  void handleFrame(std::span<const uint8_t> frame);
  // A frame failed its checks: whether to log it in full (BadFrameLog); reports an earlier interval's
  // count first.
  bool admitBadFrame();
  // Writes the summary line of `count` bad frames not logged one by one; nothing when 0.
  void reportBadFrames(uint64_t count);
  // Queues the answer of a frame; it is written by flushAnswers after the frames of the read are handled.
  // `stamp`: the frame's arrival and kind, to time the answer's write.
  void answer(base::Bytes bytes, driver::AnswerKind kind, FrameStamp stamp);
  void flushAnswers();
  // Queues `pending_`'s job within this connection's share; false when it must wait (resumed later).
  bool postPending();
  // A mapping job of this connection finished: resumes the connection if it waits for its share.
  void jobDone();
  // Queues a frame on the outbox; logs its start.
  base::Status enqueue(base::Bytes bytes, SendDone done, bool start, FrameStamp stamp = {});
  // The outbox passed its hard limit: one log line, the backlog dropped, the connection closed.
  void closeOverLimit();
  // A configured address this connection heard after another one: a warning (and a count) when another
  // host had it.
  void notePeer(const std::string& address);
  void finish(const base::Status& cause);
  // Writes the queued frames (at most Outbox::kMaxFramesPerWrite) in one gathered write; on the strand.
  void writeNext();
  void onWritten(const boost::system::error_code& ec);

  const std::string id_;
  Socket socket_;
  std::string remoteAddr_;
  const std::shared_ptr<const ClientEnvSlot> envs_;
  const std::shared_ptr<const ClientEnv> env_;  // the one accepted with (see ClientEnvSlot)
  // The latest start's environment, loaded at each turn of process(): its decoders and mapper handle the
  // frames of that turn. On the strand only.
  std::shared_ptr<const ClientEnv> latest_;
  std::atomic<uint64_t> lastHeardAt_{0};
  const std::chrono::steady_clock::time_point acceptedAt_ = std::chrono::steady_clock::now();

  std::atomic<uint64_t> seq_{0};

  // Receive state, on the strand only.
  FrameReader reader_;
  std::string lastHeard_;  // the source address of the last frame that passed the checks, as sent
  std::unique_ptr<Pending> pending_;
  bool paused_ = false;    // reading waits for resume()
  bool reading_ = false;   // a read is under way
  bool finished_ = false;
  BadFrameLog badFrames_;  // the rate limit of the lines about bad frames
  FrameBudget budget_{env_->frameRate, env_->frameBurst, FrameBudget::Clock::now()};  // frames it may handle
  std::unique_ptr<boost::asio::steady_timer> throttleTimer_;  // made when first throttled
  // At least once: the frames being delivered, by source address and serial number, with the answers
  // owed once they are (the first copy's, then any resend's). On the strand only.
  std::unordered_map<std::string, std::vector<base::Bytes>> inFlight_;

  // Mapping jobs of this connection queued or running; waitingShare_ when a job waits for one to finish.
  std::atomic<size_t> jobs_{0};
  std::atomic<bool> waitingShare_{false};

  Outbox outbox_;
  // The buffers of the write under way; on the strand only.
  std::vector<boost::asio::const_buffer> gather_;
  std::vector<FrameStamp> stamps_;  // the stamps of the answers in it, timed when it completes

  HeardAddresses heard_;  // recvDeviceAddress with its lock

  DeviceFigures figures_{base::SystemClock().Now()};
  base::Time arrival_{};  // when the last read completed: the arrival of the frames it cut. On the strand only.
};

// A new connection for an accepted socket (see TcpClient), following the environments stored in `envs`.
std::shared_ptr<TcpClient> NewClient(std::string id, TcpClient::Socket socket, std::shared_ptr<const ClientEnvSlot> envs);
// The same with one environment for its whole life.
std::shared_ptr<TcpClient> NewClient(std::string id, TcpClient::Socket socket, std::shared_ptr<const ClientEnv> env);

}  // namespace service
