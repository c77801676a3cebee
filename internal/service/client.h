// TcpClient: one accepted connection of a transmission device. It cuts the byte stream into frames,
// checks and decodes them, answers each data or response frame with a confirmation or a denial, hands
// decoded entries to the mapping on the worker pool, remembers the addresses it heard, and carries the
// server's command frames to the device.
//
// Threads: reads, writes, the socket and the receive buffer live on the connection's strand of the I/O
// loop. send, sendCommand, nextSeq, containsDevice and close may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>  // before Asio under C++20
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "internal/service/points.h"
#include "internal/service/types.h"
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

class WorkerPool;

// Called once with the connection id when a connection's receive loop has ended.
using ConnectionCloseHandler = std::function<void(const std::string& id)>;
// The outcome of one frame write: ok, or "向客户端 '%s' 发送数据失败, %+v, %+v". Runs on the strand.
using SendDone = std::function<void(const base::Status&)>;

// What the connections of one server share: the App, the registry, the mapping pool, the close handler
// and the log context with its loggers (made once, not per connection). Loggers are taken from the
// default logger when the environment is made; level changes reach them.
struct ClientEnv {
  driver::App* app = nullptr;  // outlives the connections and their mapping jobs
  std::shared_ptr<const BuiltinDevices> devices;
  WorkerPool* workers = nullptr;  // outlives the connections
  ConnectionCloseHandler closeHandler;
  base::Context loggerCtx;  // group and project of the runtime configuration, module "客户端"
  logger::Logger log = logger::Default();     // lines written without the connection's log context
  logger::Logger ctxLog = logger::Default();  // lines written with it
  std::shared_ptr<const PointMapper> mapper;
};

// The environment of the connections started with `ctx` (its log fields and cancellation are kept).
std::shared_ptr<const ClientEnv> NewClientEnv(const base::Context& ctx, driver::App& app,
                                              std::shared_ptr<const BuiltinDevices> devices, WorkerPool& workers,
                                              ConnectionCloseHandler closeHandler);

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Use NewClient. `socket` must be bound to a strand of the loop's io_context.
  TcpClient(std::string id, Socket socket, std::shared_ptr<const ClientEnv> env);
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Starts the receive loop and returns at once. Call once.
  void start();

  // Queues one whole frame for writing; frames go out in the order queued, never interleaved. Fails at
  // once with "客户端连接已断开" when the connection is closed; otherwise `done` (if given) receives the
  // write's outcome, and the start and completion are logged.
  base::Status send(base::Bytes bytes, SendDone done = {});
  // Sends a built command frame, logging it through `ctx`'s logger; a failed write is logged, never
  // returned.
  base::Status sendCommand(const base::Context& ctx, std::string_view serialNo, std::string_view tableId,
                           std::string_view deviceId, const protocol::PDU& pdu);
  // The serial number of the next command frame: 0, 1, 2 ... per connection, wrapping after 65535.
  uint16_t nextSeq() { return static_cast<uint16_t>(seq_.fetch_add(1, std::memory_order_relaxed)); }
  // Whether a frame that passed the checks came from `address` (either case) on this connection.
  bool containsDevice(std::string_view address) const;
  // Closes the socket if it is still open; later calls do nothing.
  void close();

  const std::string& id() const { return id_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  struct Outgoing {
    base::Bytes bytes;
    SendDone done;
  };

  void read();
  void onRead(const boost::system::error_code& ec, size_t n);
  // After cutting: moves the unconsumed bytes to the front of the buffer, moves them to the large buffer
  // when the small one is full, and gives the large buffer back once it is empty and the socket drained.
  void keepUnconsumed();
  // Cuts and handles buffered frames until none is left or a mapping job must wait for the pool; then
  // reads on, ends the connection (full buffer), or waits for the pool.
  void process();
  void handleFrame(std::span<const uint8_t> frame);
  // Queues the answer of a frame; it is written by flushAnswers after the frames of the read are handled.
  void answer(const protocol::PDU& answer);
  void flushAnswers();
  // Queues a frame, and starts writing when `start` and no write is under way.
  base::Status enqueue(base::Bytes bytes, SendDone done, bool start);
  // Queues `pending_` on the worker pool; false when the pool is full (process resumes when it has room).
  bool postPending();
  void finish(const base::Status& cause);
  // Writes the queued frames (at most kMaxFramesPerWrite) in one gathered write; on the strand.
  void writeNext();
  void onWritten(const boost::system::error_code& ec);

  const std::string id_;
  Socket socket_;
  std::string remoteAddr_;
  const std::shared_ptr<const ClientEnv> env_;

  std::atomic<uint64_t> seq_{0};

  // Receive state, on the strand only. Reads land in a small buffer inside the connection; a partial
  // frame that outgrows it, or a busy connection whose last read filled it, moves to a receive buffer
  // of full size, which is freed again once empty with the socket drained. An idle connection holds only
  // the small buffer.
  static constexpr size_t kSmallBufferSize = 256;
  uint8_t small_[kSmallBufferSize];
  std::unique_ptr<uint8_t[]> large_;  // kReceiveBufferSize bytes when set
  uint8_t* buf_ = small_;             // small_ or large_
  size_t cap_ = kSmallBufferSize;     // size of buf_
  size_t begin_ = 0;                  // first unconsumed byte of buf_
  size_t end_ = 0;                    // one past the last received byte of buf_
  bool filled_ = false;               // the last read filled the room it was given
  std::string lastHeard_;             // the source address of the last frame that passed the checks, as sent
  std::function<void()> pending_;  // a mapping job the pool had no room for; reading waits meanwhile
  bool finished_ = false;

  // sendLock: the open flag and the queue of frames to write.
  std::mutex sendLock_;
  bool open_ = true;
  bool writing_ = false;
  std::deque<Outgoing> out_;  // the first gather_.size() frames are being written
  // The buffers of the write under way; on the strand only.
  static constexpr size_t kMaxFramesPerWrite = 64;
  std::vector<boost::asio::const_buffer> gather_;

  mutable std::shared_mutex recvDeviceLock_;
  std::set<std::string, std::less<>> recvDeviceAddress_;  // upper case
};

// A new connection for an accepted socket (see TcpClient).
std::shared_ptr<TcpClient> NewClient(std::string id, TcpClient::Socket socket, std::shared_ptr<const ClientEnv> env);

}  // namespace service
