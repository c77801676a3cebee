#include "internal/service/client.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "internal/service/client_format.h"
#include "internal/service/worker_pool.h"
#include "pkg/protocol/answer.h"
#include "runtime/driver/config.h"
#include "runtime/driver/contracts.h"
#include "runtime/logger/logger.h"

namespace service {

namespace asio = boost::asio;

namespace {

// "host:port" of the peer, IPv6 hosts in brackets, IPv4 peers of a dual-stack listener as IPv4.
std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::shared_ptr<const ClientEnv> NewClientEnv(const base::Context& ctx, driver::App& app,
                                              std::shared_ptr<const BuiltinDevices> devices, WorkerPool& workers,
                                              ConnectionCloseHandler closeHandler) {
  auto env = std::make_shared<ClientEnv>();
  env->app = &app;
  env->devices = std::move(devices);
  env->workers = &workers;
  env->closeHandler = std::move(closeHandler);
  env->loggerCtx = logger::NewPMContext(logger::NewGroupContext(ctx, driver::Cfg.GroupID.Load()), driver::Cfg.Project,
                                        "客户端");
  env->log = logger::Default();
  env->ctxLog = env->log.WithContext(env->loggerCtx);
  env->mapper = std::make_shared<const PointMapper>(
      PointMapper{env->loggerCtx, &app, env->devices, env->log, env->ctxLog});
  return env;
}

TcpClient::TcpClient(std::string id, Socket socket, std::shared_ptr<const ClientEnv> env)
    : id_(std::move(id)), socket_(std::move(socket)), env_(std::move(env)) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remoteAddr_ = EndpointText(ep);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);  // answers are small: do not hold them back
}

std::shared_ptr<TcpClient> NewClient(std::string id, TcpClient::Socket socket, std::shared_ptr<const ClientEnv> env) {
  return std::make_shared<TcpClient>(std::move(id), std::move(socket), std::move(env));
}

void TcpClient::start() {
  env_->ctxLog.Infof("接收数据: 客户端={}. 开始接收数据", remoteAddr_);
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
}

void TcpClient::read() {
  // A read of a socket with data waiting completes at once, without asking the poller.
  socket_.async_read_some(asio::buffer(buf_ + end_, cap_ - end_),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            self->onRead(ec, n);
                          });
}

void TcpClient::onRead(const boost::system::error_code& ec, size_t n) {
  if (ec) {
    finish(ec == asio::error::eof ? base::Status() : base::Errorf("{}", ec.message()));
    return;
  }
  filled_ = end_ + n == cap_;
  end_ += n;
  process();
}

void TcpClient::keepUnconsumed() {
  const size_t left = end_ - begin_;
  if (begin_ > 0 && left > 0) std::memmove(buf_, buf_ + begin_, left);
  begin_ = 0;
  end_ = left;
  if (buf_ == small_ && filled_) {  // a full small buffer was filled by the last read, too
    large_ = std::make_unique_for_overwrite<uint8_t[]>(protocol::kReceiveBufferSize);
    std::memcpy(large_.get(), small_, left);
    buf_ = large_.get();
    cap_ = protocol::kReceiveBufferSize;
  } else if (buf_ != small_ && left == 0 && !filled_) {
    large_.reset();
    buf_ = small_;
    cap_ = kSmallBufferSize;
  }
}

void TcpClient::process() {
  for (;;) {
    if (pending_ && !postPending()) {
      keepUnconsumed();  // resumed when the pool has room, maybe on another thread
      flushAnswers();
      return;
    }
    auto r = protocol::split(std::span<const uint8_t>(buf_ + begin_, end_ - begin_));
    const bool got = !r.frame.empty();
    if (got) handleFrame(r.frame);
    begin_ += r.consume;
    if (!got) break;
  }
  keepUnconsumed();
  flushAnswers();
  if (end_ == cap_) {
    finish(base::Errorf("接收缓冲区已满, 缓冲区中的 {} 字节数据中没有完整的数据包", protocol::kReceiveBufferSize));
    return;
  }
  read();
}

bool TcpClient::postPending() {
  auto self = shared_from_this();
  if (!env_->workers->TryPost(std::move(pending_), [self] { asio::post(self->socket_.get_executor(), [self] { self->process(); }); })) {
    return false;
  }
  pending_ = nullptr;
  return true;
}

void TcpClient::handleFrame(std::span<const uint8_t> frame) {
  if (env_->log.Enabled(logger::Severity::kDebug)) {
    env_->ctxLog.Debugf("接收数据: 客户端={}. 从客户端接收到数据, {}", remoteAddr_, FormatBytes(frame));
  }
  auto parsed = protocol::Unmarshal(frame);
  if (!parsed) {
    env_->ctxLog.Errorf("接收数据: 客户端={}. 解析客户端数据失败, {}, {}", remoteAddr_,
                                   FormatBytes(frame), parsed.error());
    return;
  }
  const protocol::PDU& pdu = *parsed;
  if (!pdu.CheckPass()) {
    env_->ctxLog.Errorf("接收数据: 客户端={}. 解析客户端数据失败, 校验码不匹配, 期望校验码 {}, 实际为 {}. {}",
                                   remoteAddr_, pdu.Checksum, pdu.GotChecksum, FormatBytes(frame));
    return;
  }
  // Nearly every frame of a connection comes from the device heard last: that one needs no lock.
  if (pdu.Control.SourceAddress != lastHeard_) {
    std::string address = Upper(pdu.Control.SourceAddress);
    std::shared_lock read(recvDeviceLock_);
    bool known = recvDeviceAddress_.contains(address);
    read.unlock();
    if (!known) {
      std::unique_lock write(recvDeviceLock_);
      recvDeviceAddress_.insert(std::move(address));
    }
    lastHeard_ = pdu.Control.SourceAddress;
  }
  protocol::FrameAnswer a = protocol::AnswerFrame(pdu, protocol::ProcessDataUnitDecoders());
  switch (a.Action) {
    case protocol::FrameAction::kConfirm:
      if (env_->log.Enabled(logger::Severity::kDebug)) {
        env_->ctxLog.Debugf("接收数据: 客户端={}. 解析客户端数据中的应用数据单元信息完成, {}, {}", remoteAddr_,
                             FormatBytes(frame), FormatEntries(a.Entries));
      }
      // Queued for the pool by process() before the next frame is cut; the answer does not wait for it.
      // The frame is not used here after this: the job takes it.
      pending_ = [mapper = env_->mapper, pdu = std::move(*parsed), entries = std::move(a.Entries)] {
        mapper->sendPoints(pdu, entries);
      };
      break;
    case protocol::FrameAction::kDeny:
      env_->ctxLog.Errorf("接收数据: 客户端={}. 解析客户端数据中的应用数据单元信息失败, {}. {}",
                                     remoteAddr_, FormatBytes(frame), a.DecodeError);
      break;
    case protocol::FrameAction::kHeartbeat:
      break;
    case protocol::FrameAction::kConfirmed:
      env_->ctxLog.Infof("接收数据: 客户端={}. 接收到客户端序号为 {} 的控制命令的确认报文", remoteAddr_,
                          pdu.Control.Seq);
      return;
    case protocol::FrameAction::kDenied:
      env_->ctxLog.Infof("接收数据: 客户端={}. 接收到客户端序号为 {} 的控制命令的否认报文", remoteAddr_,
                          pdu.Control.Seq);
      return;
    case protocol::FrameAction::kBadChecksum:
    case protocol::FrameAction::kNone:
      return;
  }
  if (a.Answer) {
    answer(*a.Answer);
  } else {
    // The decoded entries are still mapped: their data is valid, only our answer could not be made.
    env_->ctxLog.Errorf("{}", a.AnswerError);
  }
}

void TcpClient::answer(const protocol::PDU& answer) {
  if (env_->log.Enabled(logger::Severity::kDebug)) {
    env_->log.Debugf("接收数据: 客户端={}. 向客户端发送响应数据包, {}", remoteAddr_, FormatBytes(answer.Raw));
  }
  // The done callback runs inside the write's handler, which keeps this connection alive.
  auto failed = [this](const base::Status& err) {
    if (!err.ok()) env_->ctxLog.Errorf("接收数据: 客户端={}. 向客户端发送响应数据包失败, {}", remoteAddr_, err);
  };
  // Started by flushAnswers once the frames of this read are handled, so they go out in one write.
  if (base::Status err = enqueue(answer.Raw, failed, false); !err.ok()) failed(err);
}

void TcpClient::flushAnswers() {
  {
    std::lock_guard lock(sendLock_);
    if (writing_ || out_.empty()) return;
    writing_ = true;
  }
  writeNext();
}

base::Status TcpClient::send(base::Bytes bytes, SendDone done) { return enqueue(std::move(bytes), std::move(done), true); }

base::Status TcpClient::enqueue(base::Bytes bytes, SendDone done, bool start) {
  {
    std::lock_guard lock(sendLock_);
    if (!open_) return base::Errorf("客户端连接已断开");
    if (env_->log.Enabled(logger::Severity::kInfo)) {
      env_->log.Infof("发送数据: 开始向客户端 '{}' 发送数据: {}", remoteAddr_, FormatBytes(bytes));
    }
    out_.push_back(Outgoing{std::move(bytes), std::move(done)});
    start = start && !writing_;
    if (start) writing_ = true;
  }
  // On the strand already the write starts at once; other threads (commands) queue it there.
  if (start) asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  return base::Status();
}

void TcpClient::writeNext() {
  // The frames queued so far go out together, each whole and in order: one system call for the answers
  // of a whole read.
  gather_.clear();
  {
    std::lock_guard lock(sendLock_);
    const size_t n = std::min(out_.size(), kMaxFramesPerWrite);
    for (size_t i = 0; i < n; ++i) gather_.emplace_back(out_[i].bytes.data(), out_[i].bytes.size());
  }
  // A view of the buffers, which stay put until the write completes: the write keeps a copy of what it is
  // given, and a view copies without allocating.
  std::span<const asio::const_buffer> buffers(gather_);
  asio::async_write(socket_, buffers, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    self->onWritten(ec);
  });
}

void TcpClient::onWritten(const boost::system::error_code& ec) {
  // The written frames stay at the front of the queue until their callbacks have run: only this handler
  // pops, and other threads only append, which moves no element.
  const size_t n = gather_.size();
  std::array<Outgoing*, kMaxFramesPerWrite> written{};
  {
    std::lock_guard lock(sendLock_);
    for (size_t i = 0; i < n; ++i) written[i] = &out_[i];
  }
  for (size_t i = 0; i < n; ++i) {
    base::Status result;
    if (ec) {
      result = base::Errorf("向客户端 '{}' 发送数据失败, {}, {}", remoteAddr_, FormatBytes(written[i]->bytes),
                            ec.message());
    } else {
      env_->log.Infof("发送数据: 向客户端 '{}' 发送数据完成", remoteAddr_);
    }
    if (written[i]->done) written[i]->done(result);
  }
  bool more = false;
  {
    std::lock_guard lock(sendLock_);
    for (size_t i = 0; i < n; ++i) out_.pop_front();
    more = !out_.empty();
    if (!more) writing_ = false;
  }
  if (more) writeNext();
}

base::Status TcpClient::sendCommand(const base::Context& ctx, std::string_view serialNo, std::string_view tableId,
                                    std::string_view deviceId, const protocol::PDU& pdu) {
  logger::Logger log = logger::WithContext(ctx);
  std::string pduText = FormatPDU(pdu);
  log.Infof("发送指令: 设备表={},设备={},serialNo={}. 向客户端 '{}' 发送数据 {}", tableId, deviceId, serialNo, remoteAddr_,
            pduText);
  auto failed = [log, table = std::string(tableId), device = std::string(deviceId), serial = std::string(serialNo),
                 remote = remoteAddr_, pduText](const base::Status& err) {
    if (!err.ok()) {
      log.Errorf("发送指令: 设备表={},设备={},serialNo={}. 向客户端 '{}' 发送数据失败, {}", table, device, serial, remote, pduText);
    }
  };
  if (base::Status err = send(pdu.Raw, failed); !err.ok()) failed(err);
  return base::Status();
}

bool TcpClient::containsDevice(std::string_view address) const {
  std::string key = Upper(address);
  std::shared_lock lock(recvDeviceLock_);
  return recvDeviceAddress_.contains(key);
}

void TcpClient::close() {
  {
    std::lock_guard lock(sendLock_);
    if (!open_) return;
    open_ = false;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
    if (ec) {
      self->env_->log.WithContext(logger::NewErrorContext(self->env_->loggerCtx, base::Errorf("{}", ec.message())))
          .Warnf("关闭与客户端 '{}' 的连接失败", self->remoteAddr_);
    }
  });
}

void TcpClient::finish(const base::Status& cause) {
  if (finished_) return;
  finished_ = true;
  if (!cause.ok()) {
    env_->log.WithContext(logger::NewErrorContext(env_->loggerCtx, cause))
        .Errorf("接收数据: 客户端={}. 从客户端读取数据异常", remoteAddr_);
  }
  env_->ctxLog.Errorf("接收数据: 客户端={}. 与客户端的连接已断开", remoteAddr_);
  bool wasOpen = false;
  {
    std::lock_guard lock(sendLock_);
    wasOpen = open_;
    open_ = false;
  }
  if (wasOpen) {
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) {
      env_->ctxLog.Warnf("接收数据: 客户端={}. 关闭与客户端的连接失败, {}", remoteAddr_, ec.message());
    }
  }
  if (env_->closeHandler) env_->closeHandler(id_);
}

}  // namespace service
