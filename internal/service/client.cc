#include "internal/service/client.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "internal/service/client_format.h"
#include "internal/service/event_loop.h"
#include "internal/service/worker_pool.h"
#include "pkg/protocol/answer.h"
#include "pkg/protocol/fire_alarm.h"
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

driver::FrameKind KindOf(const FrameStamp& frame) {
  return frame.fire ? driver::FrameKind::kFire : driver::FrameKind::kOther;
}

// From the frame's arrival to `now`.
std::chrono::microseconds Since(const FrameStamp& frame, base::Time now) {
  return std::chrono::duration_cast<std::chrono::microseconds>(now - frame.arrival);
}

// The clock of lastHeardAt: one tick per frame heard, by any connection.
std::atomic<uint64_t>& HeardClock() {
  static std::atomic<uint64_t> ticks{0};
  return ticks;
}

}  // namespace

std::shared_ptr<const ClientEnv> NewClientEnv(const base::Context& ctx, driver::App& app,
                                              std::shared_ptr<const BuiltinDevices> devices, EventLoop& loop,
                                              ConnectionCloseHandler closeHandler, std::shared_ptr<AddressPeers> peers,
                                              std::shared_ptr<FrameCaptures> captures) {
  auto env = std::make_shared<ClientEnv>();
  env->app = &app;
  env->devices = std::move(devices);
  env->workers = &loop.workers();
  env->loop = &loop;
  env->jobShare = loop.connectionShare();
  env->outbox = loop.outboxLimits();
  env->frameRate = loop.frameRate();
  env->frameBurst = loop.frameBurst();
  env->metrics = &loop.metrics();
  env->confirmOnDelivery = driver::Cfg.MQ.Delivery == mq::Delivery::kAtLeastOnce;
  env->closeHandler = std::move(closeHandler);
  env->peers = std::move(peers);
  env->captures = std::move(captures);
  env->loggerCtx = logger::NewPMContext(logger::NewGroupContext(ctx, driver::Cfg.GroupID.Load()), driver::Cfg.Project,
                                        "客户端");
  env->log = logger::Default();
  env->ctxLog = env->log.WithContext(env->loggerCtx);
  env->decoders = protocol::NewDataUnitDecoders([log = env->ctxLog](std::string_view warning) {
    log.Warnf("{}", warning);
  });
  env->mapper = std::make_shared<const PointMapper>(
      PointMapper{env->loggerCtx, &app, env->devices, env->log, env->ctxLog});
  return env;
}

TcpClient::TcpClient(std::string id, Socket socket, std::shared_ptr<const ClientEnvSlot> envs)
    : id_(std::move(id)),
      socket_(std::move(socket)),
      envs_(std::move(envs)),
      env_(envs_->load()),
      latest_(env_),
      outbox_(env_->outbox) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remoteAddr_ = EndpointText(ep);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);  // answers are small: do not hold them back
}

std::shared_ptr<TcpClient> NewClient(std::string id, TcpClient::Socket socket, std::shared_ptr<const ClientEnvSlot> envs) {
  return std::make_shared<TcpClient>(std::move(id), std::move(socket), std::move(envs));
}

std::shared_ptr<TcpClient> NewClient(std::string id, TcpClient::Socket socket, std::shared_ptr<const ClientEnv> env) {
  return NewClient(std::move(id), std::move(socket), std::make_shared<const ClientEnvSlot>(std::move(env)));
}

void TcpClient::start() {
  env_->ctxLog.Infof("接收数据: 客户端={}. 开始接收数据", remoteAddr_);
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
}

void TcpClient::read() {
  reading_ = true;
  // A read of a socket with data waiting completes at once, without asking the poller.
  auto room = reader_.room();
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            self->onRead(ec, n);
                          });
}

void TcpClient::onRead(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (ec) {
    finish(ec == asio::error::eof ? base::Status() : base::Errorf("{}", ec.message()));
    return;
  }
  reader_.received(n);
  arrival_ = base::SystemClock().Now();
  env_->metrics->BytesReceived(n);
  process();
}

void TcpClient::process() {
  latest_ = envs_->load();  // a start since the last turn applies from this frame on
  // A closed outbox (hard limit, failed write, close()) means the socket is closing: cut nothing more and
  // let the read fail. Once the process stops reading, nothing more is cut either: what is not confirmed
  // yet stays with the device, which sends it again.
  while (outbox_.open()) {
    if (!env_->loop->reading()) {
      paused_ = true;
      reader_.settle();
      flushAnswers();
      return;
    }
    if (pending_ && !postPending()) {
      paused_ = true;  // resumed when this connection's share or the pool has room, maybe on another thread
      reader_.settle();
      flushAnswers();
      return;
    }
    if (!budget_.tryTake()) {
      const auto wait = budget_.refill(FrameBudget::Clock::now());
      if (wait.count() > 0) {
        throttle(wait);
        return;
      }
      budget_.tryTake();
    }
    auto frame = reader_.next();
    if (frame.empty()) {
      budget_.giveBack();
      break;
    }
    handleFrame(frame);
  }
  if (badFrames_.holding()) reportBadFrames(badFrames_.due(BadFrameLog::Clock::now()));
  reader_.settle();
  flushAnswers();
  if (outbox_.aboveHighWater()) {
    paused_ = true;  // the device does not read its answers: stop reading until they drain
    return;
  }
  if (reader_.full()) {
    finish(base::Errorf("接收缓冲区已满, 缓冲区中的 {} 字节数据中没有完整的数据包", protocol::kReceiveBufferSize));
    return;
  }
  read();
}

void TcpClient::resume() {
  if (!paused_ || finished_) return;
  paused_ = false;
  process();
}

void TcpClient::throttle(std::chrono::nanoseconds wait) {
  paused_ = true;
  reader_.settle();
  flushAnswers();
  if (!throttleTimer_) {
    throttleTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    env_->ctxLog.Warnf("接收数据: 客户端={}. 数据包超过每秒 {} 个, 放慢接收", remoteAddr_, env_->frameRate);
  }
  throttleTimer_->expires_after(wait);
  throttleTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->resume();
  });
}

void TcpClient::resumeLater() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->resume(); });
}

bool TcpClient::postPending() {
  if (jobs_.load() >= env_->jobShare) {
    waitingShare_.store(true);
    // A job that finished before the flag was set did not see it: look again.
    if (jobs_.load() >= env_->jobShare) return false;
    waitingShare_.store(false);
  }
  jobs_.fetch_add(1);
  env_->metrics->MappingQueueChanged(1);  // before the job can run and count itself out
  env_->loop->frameAccepted();
  if (!env_->workers->TryPost(std::move(pending_->job), [self = shared_from_this()] { self->resumeLater(); },
                              WorkerPool::Lane{this, pending_->fire})) {
    jobs_.fetch_sub(1);
    env_->metrics->MappingQueueChanged(-1);
    env_->loop->frameDone();
    return false;
  }
  // The mapping job is accepted: the frame can be confirmed.
  answer(std::move(pending_->answer), driver::AnswerKind::kConfirm, FrameStamp{pending_->arrival, pending_->fire});
  pending_.reset();
  return true;
}

void TcpClient::jobDone() {
  jobs_.fetch_sub(1);
  if (waitingShare_.exchange(false)) resumeLater();
  env_->loop->frameDone();
}

namespace {

// The writes of one frame of a connection; tells the connection when they have all ended.
class ClientFrameWrites final : public FrameWrites {
 public:
  ClientFrameWrites(std::shared_ptr<TcpClient> client, std::string key, uint16_t seq, FrameStamp frame)
      : client_(std::move(client)), key_(std::move(key)), seq_(seq), frame_(frame) {}

 protected:
  void Finish(bool delivered) noexcept override {
    std::shared_ptr<TcpClient> client = std::move(client_);
    std::string key = std::move(key_);
    const uint16_t seq = seq_;
    const FrameStamp frame = frame_;
    delete this;
    client->frameDone(std::move(key), seq, delivered, frame);
  }

 private:
  std::shared_ptr<TcpClient> client_;
  std::string key_;
  uint16_t seq_;
  FrameStamp frame_;
};

}  // namespace

void TcpClient::frameDone(std::string key, uint16_t seq, bool delivered, FrameStamp frame) {
  if (delivered) env_->metrics->FrameDelivered(KindOf(frame), Since(frame, base::SystemClock().Now()));
  if (key.empty()) {
    jobDone();
    return;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this(), key = std::move(key), seq, delivered, frame] {
    auto owed = self->inFlight_.extract(key);
    if (delivered) {
      if (owed && !self->finished_) {
        // The first answer owed is the frame's own, timed from its arrival; a resend's answers are not timed.
        FrameStamp stamp = frame;
        for (base::Bytes& a : owed.mapped()) {
          self->answer(std::move(a), driver::AnswerKind::kConfirm, stamp);
          stamp = FrameStamp{};
        }
        self->flushAnswers();
      }
    } else {
      self->env_->ctxLog.Warnf("接收数据: 客户端={}. 序号为 {} 的数据包未能全部送达, 不予确认, 等待设备重发",
                               self->remoteAddr_, seq);
    }
    self->jobDone();
  });
}

void TcpClient::notePeer(const std::string& address) {
  if (!latest_->peers || latest_->devices->GetDeviceByAddress(address) == nullptr) return;
  const std::string_view ip = PeerIP(remoteAddr_);
  if (auto before = latest_->peers->heard(address, ip)) {
    env_->metrics->AddressPeerChanged();
    env_->ctxLog.Warnf("接收数据: 客户端={}. 设备地址 {} 此前由主机 {} 发送, 现由另一主机 {} 发送, 该设备的指令将发往最近收到其数据的连接",
                       remoteAddr_, address, *before, ip);
  }
}

void TcpClient::handleFrame(std::span<const uint8_t> frame) {
  if (env_->log.Enabled(logger::Severity::kDebug)) {
    env_->ctxLog.Debugf("接收数据: 客户端={}. 从客户端接收到数据, {}", remoteAddr_, FormatBytes(frame));
  }
  figures_.frameIn();
  // The frame inspector: while no device is captured, this load is all a frame pays for it.
  FrameCaptures* const captures = env_->captures.get();
  const bool capturing = captures != nullptr && captures->active();
  auto parsed = protocol::Unmarshal(frame);
  if (!parsed) {
    // Kept as a frame of the device this connection heard last: its own address cannot be read.
    if (capturing) captures->record(lastHeard_, FrameCaptures::Direction::kIn, arrival_, frame);
    figures_.badFrame();
    env_->metrics->FrameReceived(driver::FrameOutcome::kUnparsable);
    if (admitBadFrame()) {
      env_->ctxLog.Errorf("接收数据: 客户端={}. 解析客户端数据失败, {}, {}", remoteAddr_, FormatBytes(frame),
                          parsed.error());
    }
    return;
  }
  const protocol::PDU& pdu = *parsed;
  if (!pdu.CheckPass()) {
    if (capturing) captures->record(lastHeard_, FrameCaptures::Direction::kIn, arrival_, frame);
    figures_.badFrame();
    env_->metrics->FrameReceived(driver::FrameOutcome::kBadChecksum);
    if (admitBadFrame()) {
      env_->ctxLog.Errorf("接收数据: 客户端={}. 解析客户端数据失败, 校验码不匹配, 期望校验码 {}, 实际为 {}. {}",
                          remoteAddr_, pdu.Checksum, pdu.GotChecksum, FormatBytes(frame));
    }
    return;
  }
  lastHeardAt_.store(HeardClock().fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Nearly every frame of a connection comes from the device heard last: that one needs no lock (and is
  // the most recently heard already). A change of address gives the address before it the time of its
  // last frame, so the figure is written after it: never for an address it does not belong to.
  if (pdu.Control.SourceAddress != lastHeard_) {
    if (auto forgotten = heard_.heard(pdu.Control.SourceAddress, arrival_, figures_.lastHeard())) {
      env_->ctxLog.Warnf("接收数据: 客户端={}. 收到的设备地址超过 {} 个, 不再记录最久未收到数据的地址 {}", remoteAddr_,
                         kMaxHeardAddresses, *forgotten);
    }
    lastHeard_ = pdu.Control.SourceAddress;
    figures_.addressChanged(lastHeard_);
    notePeer(lastHeard_);
  }
  figures_.heard(arrival_);
  protocol::FrameAnswer a = protocol::AnswerFrame(pdu, *latest_->decoders);
  if (capturing) {
    captures->record(pdu.Control.SourceAddress, FrameCaptures::Direction::kIn, arrival_, frame,
                     a.Answer ? a.Answer->Raw : base::Bytes());
  }
  if (pdu.Control.Command == protocol::CommandSendData) {
    figures_.dataFrame(a.Action == protocol::FrameAction::kHeartbeat ? std::nullopt
                                                                     : std::optional(pdu.Data.Identifier),
                       pdu.Control.Time, arrival_);
  }
  env_->metrics->FrameReceived(a.Action == protocol::FrameAction::kDeny ? driver::FrameOutcome::kUnsupportedType
                                                                         : driver::FrameOutcome::kOk);
  switch (a.Action) {
    case protocol::FrameAction::kConfirm:
      if (HasInspectionAnswer(pdu, a.Entries)) figures_.inspectionAnswered(arrival_);
      if (env_->log.Enabled(logger::Severity::kDebug)) {
        env_->ctxLog.Debugf("接收数据: 客户端={}. 解析客户端数据中的应用数据单元信息完成, {}, {}", remoteAddr_,
                             FormatBytes(frame), FormatEntries(a.Entries));
      }
      if (a.Answer && env_->log.Enabled(logger::Severity::kDebug)) {
        env_->log.Debugf("接收数据: 客户端={}. 向客户端发送响应数据包, {}", remoteAddr_, FormatBytes(a.Answer->Raw));
      }
    {
      // Queued for the pool by process() before the next frame is cut. At most once the answer goes out
      // once the job is accepted; at least once it is owed until the frame's writes are delivered, and a
      // resend of a frame still owed an answer joins it. The frame is not used here after this: the job
      // takes it.
      base::Bytes answerNow = a.Answer ? std::move(a.Answer->Raw) : base::Bytes();
      const bool fire = protocol::IsFireAlarm(pdu, a.Entries);
      std::string key;
      if (env_->confirmOnDelivery && a.Answer) {
        key = fmt::format("{}#{}", pdu.Control.SourceAddress, pdu.Control.Seq);
        if (auto it = inFlight_.find(key); it != inFlight_.end()) {
          it->second.push_back(std::move(answerNow));
          return;
        }
        inFlight_.emplace(key, std::vector<base::Bytes>{std::move(answerNow)});
        answerNow = base::Bytes();
      }
      pending_ = std::make_unique<Pending>(Pending{
          [self = shared_from_this(), env = latest_, pdu = std::move(*parsed), entries = std::move(a.Entries),
           key = std::move(key), stamp = FrameStamp{arrival_, fire}]() mutable {
            self->env_->metrics->MappingQueueChanged(-1);
            auto* writes = new ClientFrameWrites(self, std::move(key), pdu.Control.Seq, stamp);
            // A fire alarm's points go ahead of routine ones in the transport too.
            const base::Context ctx = stamp.fire ? driver::WithUrgentWrite(base::Context()) : base::Context();
            env->mapper->sendPoints(ctx, pdu, entries, *writes);
            writes->Ended(true);  // the mapping's own count: every write has started
          },
          std::move(answerNow), fire, arrival_});
      if (!a.Answer) env_->ctxLog.Errorf("{}", a.AnswerError);  // the entries are still mapped
      return;
    }
    case protocol::FrameAction::kDeny:
      figures_.badFrame();
      if (admitBadFrame()) {
        env_->ctxLog.Errorf("接收数据: 客户端={}. 解析客户端数据中的应用数据单元信息失败, {}. {}", remoteAddr_,
                            FormatBytes(frame), a.DecodeError);
      }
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
    if (env_->log.Enabled(logger::Severity::kDebug)) {
      env_->log.Debugf("接收数据: 客户端={}. 向客户端发送响应数据包, {}", remoteAddr_, FormatBytes(a.Answer->Raw));
    }
    answer(a.Answer->Raw,
           a.Action == protocol::FrameAction::kDeny ? driver::AnswerKind::kDeny : driver::AnswerKind::kConfirm,
           FrameStamp{arrival_, false});
  } else {
    env_->ctxLog.Errorf("{}", a.AnswerError);
  }
}

bool TcpClient::admitBadFrame() {
  const auto now = BadFrameLog::Clock::now();
  reportBadFrames(badFrames_.due(now));
  return badFrames_.admit(now);
}

void TcpClient::reportBadFrames(uint64_t count) {
  if (count == 0) return;
  env_->ctxLog.Errorf("接收数据: 客户端={}. 另有 {} 个无效数据包未逐条记录 (每个连接每 {} 秒只记录第一个)", remoteAddr_,
                      count, std::chrono::duration_cast<std::chrono::seconds>(kBadFrameLogInterval).count());
}

void TcpClient::answer(base::Bytes bytes, driver::AnswerKind kind, FrameStamp stamp) {
  if (bytes.empty()) return;  // no answer could be built (logged with the frame)
  env_->metrics->AnswerSent(kind);
  figures_.answered();
  // Started by flushAnswers once the frames of this read are handled, so they go out in one write. It
  // fails only when the outbox is closed: a failed write was reported once for its whole backlog
  // (onWritten), a hard limit by closeOverLimit, and the end of the connection by finish.
  (void)enqueue(std::move(bytes), {}, false, stamp);
}

void TcpClient::flushAnswers() {
  if (outbox_.startWrite()) writeNext();
}

base::Status TcpClient::send(base::Bytes bytes, SendDone done) { return enqueue(std::move(bytes), std::move(done), true); }

base::Status TcpClient::enqueue(base::Bytes bytes, SendDone done, bool start, FrameStamp stamp) {
  const bool logStart = env_->log.Enabled(logger::Severity::kInfo);
  // Made before the bytes move into the outbox; a buffer of the thread's own, since every answer logs them.
  thread_local std::string text;
  if (logStart) {
    text.clear();
    AppendBytes(text, bytes);
  }
  switch (outbox_.push(std::move(bytes), std::move(done), start, stamp)) {
    case Outbox::Push::kClosed:
      return base::Errorf("客户端连接已断开");
    case Outbox::Push::kOverLimit:
      closeOverLimit();
      return base::Errorf("客户端连接已断开");
    case Outbox::Push::kWrite:
      // On the strand already the write starts at once; other threads (commands) queue it there.
      asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
      break;
    case Outbox::Push::kQueued:
      break;
  }
  if (logStart) env_->log.Infof("发送数据: 开始向客户端 '{}' 发送数据: {}", remoteAddr_, text);
  return base::Status();
}

void TcpClient::closeOverLimit() {
  env_->ctxLog.Errorf("发送数据: 客户端={}. 待发送数据超过上限 ({} 个数据包或 {} 字节), 关闭连接", remoteAddr_,
                      env_->outbox.hardFrames, env_->outbox.hardBytes);
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    Outbox::Dropped d = self->outbox_.drop();
    const base::Status err = base::Errorf("客户端连接已断开");
    for (auto& done : d.done) done(err);
    boost::system::error_code ec;
    self->socket_.close(ec);  // the read under way, or the next, fails and ends the connection
    if (!self->reading_ && self->paused_) self->resume();
  });
}

void TcpClient::writeNext() {
  // The frames queued so far go out together, each whole and in order: one system call for the answers
  // of a whole read.
  outbox_.gather(gather_, stamps_);
  // A view of the buffers, which stay put until the write completes: the write keeps a copy of what it is
  // given, and a view copies without allocating.
  std::span<const asio::const_buffer> buffers(gather_);
  asio::async_write(socket_, buffers, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    self->onWritten(ec);
  });
}

void TcpClient::onWritten(const boost::system::error_code& ec) {
  if (ec) {
    // The connection is broken: the whole backlog goes, reported once.
    Outbox::Dropped d = outbox_.failed();
    env_->ctxLog.Errorf("发送数据: 向客户端 '{}' 发送数据失败, 丢弃 {} 个待发送数据包 ({} 字节), {}", remoteAddr_,
                        d.frames, d.bytes, ec.message());
    const base::Status err = base::Errorf("向客户端 '{}' 发送数据失败, {}", remoteAddr_, ec.message());
    for (auto& done : d.done) done(err);
    boost::system::error_code ignored;
    socket_.close(ignored);  // the read under way, or the next, fails and ends the connection
    if (!reading_ && paused_) resume();
    return;
  }
  Outbox::Written w = outbox_.written();
  if (!stamps_.empty()) {
    const base::Time now = base::SystemClock().Now();  // one reading for every answer of the write
    for (const FrameStamp& s : stamps_) env_->metrics->AnswerWritten(KindOf(s), Since(s, now));
  }
  for (const auto& b : gather_) env_->metrics->FrameSent(b.size());
  if (env_->log.Enabled(logger::Severity::kInfo)) {
    for (size_t i = 0; i < gather_.size(); ++i) env_->log.Infof("发送数据: 向客户端 '{}' 发送数据完成", remoteAddr_);
  }
  for (auto& done : w.done) done(base::Status());
  if (w.more) writeNext();
  if (paused_ && !pending_ && outbox_.belowLowWater()) resume();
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
  if (base::Status err = send(pdu.Raw, failed); !err.ok()) {
    failed(err);
  } else {
    const base::Time now = base::SystemClock().Now();
    figures_.commandSent(pdu.Control.Command == protocol::CommandControl &&
                             pdu.Data.Identifier == protocol::DataUnitInspectWork,
                         now);
    if (env_->captures && env_->captures->active()) {
      env_->captures->record(pdu.Control.TargetAddress, FrameCaptures::Direction::kOut, now, pdu.Raw);
    }
  }
  return base::Status();
}

bool TcpClient::containsDevice(std::string_view address) const { return heard_.contains(address); }

bool TcpClient::close() {
  if (!outbox_.close()) return false;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    Outbox::Dropped d = self->outbox_.drop();
    const base::Status err = base::Errorf("客户端连接已断开");
    for (auto& done : d.done) done(err);
    boost::system::error_code ec;
    self->socket_.close(ec);
    if (ec) {
      self->env_->log.WithContext(logger::NewErrorContext(self->env_->loggerCtx, base::Errorf("{}", ec.message())))
          .Warnf("关闭与客户端 '{}' 的连接失败", self->remoteAddr_);
    }
    if (!self->reading_ && self->paused_) self->resume();  // a paused connection ends too
  });
  return true;
}

void TcpClient::finish(const base::Status& cause) {
  if (finished_) return;
  finished_ = true;
  pending_.reset();  // never confirmed: the device sends it again
  if (throttleTimer_) throttleTimer_->cancel();
  if (!cause.ok()) {
    env_->log.WithContext(logger::NewErrorContext(env_->loggerCtx, cause))
        .Errorf("接收数据: 客户端={}. 从客户端读取数据异常", remoteAddr_);
  }
  reportBadFrames(badFrames_.take());
  env_->ctxLog.Errorf("接收数据: 客户端={}. 与客户端的连接已断开", remoteAddr_);
  const bool wasOpen = outbox_.close();
  (void)outbox_.drop();  // frames not yet written: the connection is gone
  boost::system::error_code ec;
  socket_.close(ec);
  if (ec && wasOpen) env_->ctxLog.Warnf("接收数据: 客户端={}. 关闭与客户端的连接失败, {}", remoteAddr_, ec.message());
  if (env_->closeHandler) env_->closeHandler(id_);
}

}  // namespace service
