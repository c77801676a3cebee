#include "internal/service/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <utility>  // before Asio under C++20
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "internal/service/client.h"
#include "internal/service/commands.h"
#include "pkg/base/uuid.h"
#include "runtime/driver/config.h"
#include "runtime/driver/duration.h"
#include "runtime/logger/logger.h"

namespace service {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpServer::Listener {
  explicit Listener(asio::io_context& io) : acceptor(asio::make_strand(io)), retry(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  // A failed accept (out of descriptors, say) is tried again after a pause that doubles up to a limit.
  asio::steady_timer retry;
  std::chrono::milliseconds pause = kFirstAcceptRetry;
  static constexpr std::chrono::milliseconds kFirstAcceptRetry{100};
  static constexpr std::chrono::milliseconds kLastAcceptRetry{2000};
};

namespace {

// Opens a listening socket on all local addresses: IPv6 and IPv4 together where the host has IPv6,
// else IPv4 only.
boost::system::error_code Listen(tcp::acceptor& acceptor, uint16_t port) {
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  tcp::endpoint at(tcp::v6(), port);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    if (acceptor.is_open()) acceptor.close(ec);
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    at = tcp::endpoint(tcp::v4(), port);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Device sockets are probed after a minute of silence, so that the connection of a peer that vanished
// (power cut, a NAT that forgot it: nothing ever arrives to close it) ends by itself: after 60 s idle, 5
// probes 10 s apart, within two minutes. Data left unacknowledged (an answer, a command) ends it as soon.
void KeepAlive(tcp::socket& socket) {
  constexpr int kIdleSeconds = 60, kIntervalSeconds = 10, kProbes = 5;
  constexpr unsigned kUnacknowledgedMillis = (kIdleSeconds + kIntervalSeconds * kProbes) * 1000;
  boost::system::error_code ec;  // an option the system refuses leaves the default: not worth failing for
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kIdleSeconds), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kIntervalSeconds), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(kProbes), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(kUnacknowledgedMillis), ec);
}

}  // namespace

struct TcpServer::Sweeper {
  explicit Sweeper(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
};

size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  return descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
}

namespace {

ConnectionLimits Resolved(ConnectionLimits limits) {
  if (limits.maxConnections == 0) limits.maxConnections = DefaultMaxConnections();
  return limits;
}

// A silent connection is closed within a quarter of its timeout after it is due (at most 5 s late); a
// silent device is warned of as soon after offlineAfter.
std::chrono::nanoseconds SweepInterval(std::chrono::nanoseconds firstFrameTimeout) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::seconds(5), kShortest = std::chrono::milliseconds(10);
  if (firstFrameTimeout <= std::chrono::nanoseconds::zero()) return kLongest;
  return std::clamp(firstFrameTimeout / 4, kShortest, kLongest);
}

}  // namespace

TcpServer::TcpServer(uint16_t port, std::array<uint8_t, 6> centerAddress, uint8_t majorVersion, uint8_t subVersion,
                     driver::App& app, std::shared_ptr<const BuiltinDevices> devices, EventLoop& loop,
                     ConnectionLimits limits)
    : loggerCtx_(logger::NewPMContext(logger::NewGroupContext(base::Context(), driver::Cfg.GroupID.Load()),
                                      driver::Cfg.Project, "服务器")),
      port_(port),
      app_(app),
      loop_(loop),
      setup_(std::make_shared<const Setup>(Setup{centerAddress, majorVersion, subVersion, std::move(devices)})),
      envs_(std::make_shared<ClientEnvSlot>()),
      limits_(Resolved(limits)),
      sweepEvery_(std::min(SweepInterval(limits.firstFrameTimeout), SweepInterval(limits.offlineAfter))),
      peers_(std::make_shared<AddressPeers>()),
      sweeper_(std::make_unique<Sweeper>(loop.io())) {
  clients_.reserve(32);
  if (limits.offlineAfter > std::chrono::nanoseconds::zero()) {
    liveness_ = std::make_unique<DeviceLiveness>(app, limits.offlineAfter);
  }
}

TcpServer::~TcpServer() { stop(); }

std::shared_ptr<TcpServer> NewServer(uint16_t port, std::span<const uint8_t, 6> centerAddress, uint8_t majorVersion,
                                     uint8_t subVersion, driver::App& app, std::shared_ptr<const BuiltinDevices> devices,
                                     EventLoop& loop, ConnectionLimits limits) {
  std::array<uint8_t, 6> centre{};
  std::copy(centerAddress.begin(), centerAddress.end(), centre.begin());
  return std::make_shared<TcpServer>(port, centre, majorVersion, subVersion, app, std::move(devices), loop, limits);
}

void TcpServer::storeEnv(std::shared_ptr<const BuiltinDevices> devices) {
  std::weak_ptr<TcpServer> server = weak_from_this();
  envs_->store(NewClientEnv(base::Context(), app_, std::move(devices), loop_, [server](const std::string& id) {
    if (auto s = server.lock()) s->handleClose(id);
  }, peers_, captures_));
}

void TcpServer::configure(std::array<uint8_t, 6> centerAddress, uint8_t majorVersion, uint8_t subVersion,
                          std::shared_ptr<const BuiltinDevices> devices) {
  std::lock_guard lock(configLock_);
  storeEnv(devices);
  setup_.store(std::make_shared<const Setup>(Setup{centerAddress, majorVersion, subVersion, std::move(devices)}),
               std::memory_order_release);
}

base::Status TcpServer::start(const base::Context&) {
  {
    std::lock_guard config(configLock_);
    // The first start makes the connections' environment; configure replaces it afterwards.
    if (!envs_->load()) storeEnv(setup_.load(std::memory_order_acquire)->devices);
  }
  {
    std::lock_guard lock(listenerLock_);
    if (listener_) {
      logger::Infof("接受连接: 开始接受客户端连接");
      return base::Status();  // listening already: the accept loop goes on
    }
    // Once bound, the same port again: with 0 the one the system chose first.
    const uint16_t port = boundPort_ != 0 ? boundPort_ : port_;
    auto listener = std::make_unique<Listener>(loop_.io());
    if (Listen(listener->acceptor, port)) return base::Errorf("端口 {} 已被占用", port);
    boost::system::error_code ec;
    boundPort_ = listener->acceptor.local_endpoint(ec).port();
    listener_ = std::move(listener);
  }
  logger::Infof("接受连接: 开始接受客户端连接");
  std::call_once(sweeping_, [this] { scheduleSweep(); });
  accept();
  return base::Status();
}

void TcpServer::scheduleSweep() {
  sweeper_->timer.expires_after(sweepEvery_);
  sweeper_->timer.async_wait([server = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = server.lock()) self->sweep();
  });
}

void TcpServer::sweep() {
  std::vector<std::shared_ptr<TcpClient>> silent;
  if (limits_.firstFrameTimeout > std::chrono::nanoseconds::zero()) {
    const auto due = std::chrono::steady_clock::now() - limits_.firstFrameTimeout;
    std::shared_lock lock(clientLock_);
    for (const auto& [id, client] : clients_) {
      if (client->lastHeardAt() == 0 && client->acceptedAt() <= due) silent.push_back(client);
    }
  }
  size_t closed = 0;
  for (const auto& client : silent) {
    if (!client->close()) continue;  // closing already
    ++closed;
    loop_.metrics().ConnectionSilent();
  }
  if (closed > 0) {
    logger::Warnf("客户端连接: 关闭 {} 个在 {} 内未发送任何有效数据包的客户端连接", closed,
                  driver::FormatDuration(limits_.firstFrameTimeout));
  }
  if (const uint64_t refused = refused_.exchange(0); refused > 0) {
    logger::Warnf("接受连接: 客户端连接数已达上限 {}, 拒绝了 {} 个新的客户端连接", limits_.maxConnections, refused);
  }
  if (liveness_) checkLiveness();
  captures_->expire();
  scheduleSweep();
}

void TcpServer::accept() {
  std::lock_guard lock(listenerLock_);
  if (!listener_) {
    logger::Errorf("接受连接: 接受客户端连接失败, {}", "监听已关闭");
    return;
  }
  listener_->acceptor.async_accept(
      asio::make_strand(loop_.io()), [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec) {
          if (ec == asio::error::operation_aborted) return;  // stopped: not a failure
          logger::Errorf("接受连接: 接受客户端连接失败, {}", ec.message());
          self->retryAccept();
          return;
        }
        self->acceptSucceeded();
        if (self->clientCount() >= self->limits_.maxConnections) {
          // Accepted only to be closed: the descriptors left are the process's own links'.
          boost::system::error_code ignored;
          socket.close(ignored);
          self->refused_.fetch_add(1, std::memory_order_relaxed);
          self->loop_.metrics().ConnectionRefused();
          self->accept();
          return;
        }
        self->loop_.metrics().ConnectionAccepted();
        KeepAlive(socket);
        auto client = NewClient(base::NewUUIDv4(), std::move(socket), self->envs_);
        logger::Infof("接受连接: 有新的客户端 '{}' 接入", client->remoteAddr());
        {
          std::unique_lock clients(self->clientLock_);
          self->clients_.emplace(client->id(), client);
        }
        client->start();
        self->accept();
      });
}

void TcpServer::retryAccept() {
  std::lock_guard lock(listenerLock_);
  if (!listener_) return;  // stopped meanwhile
  listener_->retry.expires_after(listener_->pause);
  listener_->pause = std::min(listener_->pause * 2, Listener::kLastAcceptRetry);
  listener_->retry.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->accept();  // cancelled by stop otherwise
  });
}

void TcpServer::acceptSucceeded() {
  std::lock_guard lock(listenerLock_);
  if (listener_) listener_->pause = Listener::kFirstAcceptRetry;
}

void TcpServer::handleClose(const std::string& id) {
  std::shared_ptr<TcpClient> client;
  {
    std::unique_lock lock(clientLock_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  loop_.metrics().ConnectionClosed();
  // Logged outside the lock: a slow log sink must not hold up command routing.
  logger::Warnf("客户端连接: 客户端 '{}' 断开连接", client->remoteAddr());
  client->close();
}

base::Status TcpServer::sendCommand(const base::Context& ctx, std::string_view serialNo, std::string_view tableId,
                                    std::string_view deviceId, const model::Command& command) {
  const std::shared_ptr<const Setup> setup = setup_.load(std::memory_order_acquire);
  const BuiltinDevice* device = setup->devices->GetDevice(deviceId);
  if (device == nullptr) return base::Errorf("未找到设备的配置信息");
  if (device->TableId != tableId) {
    return base::Errorf("设备当前属于设备表 '{}' 与指令中的设备表 '{}' 不匹配, 请确保调整设备后重启驱动", device->TableId,
                        tableId);
  }
  auto param = command.Params.find(command.Name);
  if (param == command.Params.end()) return base::Errorf("未找到指令的配置信息");

  // Of the connections that heard the device, the one that heard a frame last: an old connection of a
  // device that reconnected may still be open (half-open) and silent. The connection is held by its own
  // reference, not by clientLock_: the frame is built, queued and logged after the lock is released. A
  // connection ending meanwhile refuses the frame (logged).
  std::shared_ptr<TcpClient> chosen;
  uint64_t chosenAt = 0;
  {
    std::shared_lock lock(clientLock_);
    for (const auto& [id, client] : clients_) {
      const uint64_t at = client->lastHeardAt();
      if ((chosen == nullptr || at > chosenAt) && client->containsDevice(device->DeviceAddress)) {
        chosen = client;
        chosenAt = at;
      }
    }
  }
  if (chosen == nullptr) return base::Errorf("未找到设备的连接信息");
  const uint16_t seq = chosen->nextSeq();
  auto pdu = NewCommandPDU(command.Name, seq, setup->majorVersion, setup->subVersion, setup->centerAddress,
                           device->DeviceAddressBytes, param->second);
  if (!pdu) return base::Wrapf(pdu.error(), "构建请求报文失败, {}", pdu.error());
  return chosen->sendCommand(ctx, serialNo, tableId, deviceId, *pdu);
}

void TcpServer::stop() {
  std::lock_guard lock(listenerLock_);
  if (!listener_) return;
  boost::system::error_code ec;
  listener_->acceptor.close(ec);
  listener_->retry.cancel();
  if (ec) {
    logger::WarnContext(logger::NewErrorContext(loggerCtx_, base::Errorf("{}", ec.message())), "关闭 tcp 服务失败");
  }
  logger::InfoContext(loggerCtx_, "tcp 服务已停止");
  listener_.reset();
}

uint16_t TcpServer::localPort() const {
  std::lock_guard lock(listenerLock_);
  return boundPort_;
}

bool TcpServer::listening() const {
  std::lock_guard lock(listenerLock_);
  return listener_ != nullptr;
}

size_t TcpServer::clientCount() const {
  std::shared_lock lock(clientLock_);
  return clients_.size();
}

}  // namespace service
