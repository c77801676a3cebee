// TcpServer: the monitoring centre's listening side. Accepts device connections on one port, keeps
// the live ones under random ids, and routes platform commands to the connection that heard the
// addressed device last.
//
// One server lives as long as the driver and owns every device connection: a start swaps in what it
// decided (registry, centre address, versions) with configure and keeps the listener and the connections,
// which map their next frame with the new registry.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/model/model.h"
#include "internal/service/device_figures.h"
#include "internal/service/device_liveness.h"
#include "internal/service/address_peers.h"
#include "internal/service/event_loop.h"
#include "internal/service/frame_captures.h"
#include "internal/service/types.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace driver {
class App;
}  // namespace driver

namespace service {

class TcpClient;
class ClientEnvSlot;

// What the server does not let connections do: stay without identifying themselves, and take every
// descriptor of the process. A host that opens thousands of connections and sends nothing must not keep
// real devices out.
struct ConnectionLimits {
  // A connection that has not completed one valid frame this long after it was accepted is closed; 0: never.
  std::chrono::nanoseconds firstFrameTimeout = std::chrono::seconds(60);
  // Connections open at most; one accepted beyond is closed at once. 0: DefaultMaxConnections().
  size_t maxConnections = 0;
  // A configured device no connection has heard from this long gets an offline warning (DeviceLiveness);
  // 0: off.
  std::chrono::nanoseconds offlineAfter{0};
};

// The process's descriptor limit less what its own links need (brokers, the manager, the diagnostics
// server, log files): kReservedDescriptors, or half the limit when that is smaller.
inline constexpr size_t kReservedDescriptors = 256;
size_t DefaultMaxConnections();

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  // Use NewServer.
  TcpServer(uint16_t port, std::array<uint8_t, 6> centerAddress, uint8_t majorVersion, uint8_t subVersion,
            driver::App& app, std::shared_ptr<const BuiltinDevices> devices, EventLoop& loop,
            ConnectionLimits limits = {});
  // Stops listening; accepted connections live on.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on the port on all local addresses and starts accepting, unless it listens already: then it
  // goes on with the same listener. After stop it listens again on the port it had, so with port 0 the
  // port the system chose the first time is kept. Error: "端口 %d 已被占用" whatever the cause. `ctx` is
  // not used further.
  base::Status start(const base::Context& ctx);

  // Swaps in what a start decided. Commands routed afterwards are checked against `devices` and their
  // frames carry the new centre address and versions; every connection, whenever accepted, decodes and
  // maps the frames it cuts afterwards with `devices` (a device no longer registered is an unknown
  // address). The listener and the connections are kept. Thread-safe.
  void configure(std::array<uint8_t, 6> centerAddress, uint8_t majorVersion, uint8_t subVersion,
                 std::shared_ptr<const BuiltinDevices> devices);

  // Sends one platform command to the device `deviceId` of table `tableId`, on the connection that heard
  // the device last (see TcpClient::lastHeardAt). Errors, in the order tested:
  //   "未找到设备的配置信息"                       the device is not registered
  //   "设备当前属于设备表 '%s' 与指令中的设备表 '%s' 不匹配, 请确保调整设备后重启驱动"
  //   "未找到指令的配置信息"                       the command's name is missing from its params
  //   "未找到设备的连接信息"                       no live connection has heard the device
  //   "构建请求报文失败, %+v"                      the frame could not be built (its serial number is used up)
  // A failed write is logged by the connection, not returned. Thread-safe.
  base::Status sendCommand(const base::Context& ctx, std::string_view serialNo, std::string_view tableId,
                           std::string_view deviceId, const model::Command& command);

  // Closes the listener; accepted connections keep running, and another server may bind the same port at
  // once. Later calls do nothing until start listens again.
  void stop();

  // The port listened on (the one chosen by the system when 0 was asked for); 0 before start.
  uint16_t localPort() const;
  // Whether the listener is open.
  bool listening() const;
  // The number of live connections.
  size_t clientCount() const;
  // The device list: a row per live connection in accept order, with the configured table and device of
  // the address each heard last (in the registry of the latest start). Takes clientLock_ shared only while
  // it copies the connections' references; no frame waits for it. Thread-safe.
  DeviceList deviceList() const;
  // The frame inspector (server_captures.cc): starts or extends the capture of the device `address`
  // (twelve hex digits, either case) for `minutes`, answering {"address","until"}; or the frames captured
  // of it (FrameCaptures::framesJSON). kNotHeard when no open connection has heard the address, kTooMany
  // when FrameCaptures::kMaxDevices others are captured, kNoCapture when frames are asked of a device
  // not captured. Thread-safe.
  CaptureReply captureDevice(std::string_view address, std::chrono::minutes minutes);
  CaptureReply capturedFrames(std::string_view address);

  // The close handler given to every connection: forgets connection `id`.
  void handleClose(const std::string& id);

 private:
  struct Listener;
  // What the latest configure (or the constructor) decided; replaced whole, read without a lock.
  struct Setup {
    std::array<uint8_t, 6> centerAddress;
    uint8_t majorVersion;
    uint8_t subVersion;
    std::shared_ptr<const BuiltinDevices> devices;
  };
  // Makes the connections' environment for `devices` and stores it; under configLock_.
  void storeEnv(std::shared_ptr<const BuiltinDevices> devices);
  // Accepts the next connection. Accepting goes on until stop, whatever the failures: a failed accept
  // (out of descriptors, say) is logged and tried again after a pause.
  void accept();
  void retryAccept();
  void acceptSucceeded();
  // Every sweepEvery_: closes the connections silent past limits_.firstFrameTimeout and logs them, and the
  // connections refused since the last sweep, as one line each. Runs while the server lives.
  void sweep();
  void scheduleSweep();
  // Part of the sweep with liveness_: when each configured device was heard last, by every connection
  // (server_liveness.cc), handed to liveness_, which publishes on its own thread.
  void checkLiveness();

  base::Context loggerCtx_;
  const uint16_t port_;
  driver::App& app_;
  EventLoop& loop_;

  mutable std::mutex listenerLock_;  // the acceptor is used by the accept loop and by stop
  std::unique_ptr<Listener> listener_;
  uint16_t boundPort_ = 0;

  std::mutex configLock_;  // one configure at a time, so the setup and the environment stored last agree
  std::atomic<std::shared_ptr<const Setup>> setup_;
  // The connections' environment: made by the first start, replaced by every configure. Every connection
  // holds the slot and loads it once per turn of its receive loop.
  const std::shared_ptr<ClientEnvSlot> envs_;
  mutable std::shared_mutex clientLock_;
  std::unordered_map<std::string, std::shared_ptr<TcpClient>> clients_;

  const ConnectionLimits limits_;  // maxConnections resolved
  const std::chrono::nanoseconds sweepEvery_;
  // The peer each configured address was heard from last, shared by every environment this server makes.
  const std::shared_ptr<AddressPeers> peers_;
  struct Sweeper;
  std::unique_ptr<Sweeper> sweeper_;
  std::once_flag sweeping_;
  std::atomic<uint64_t> refused_{0};  // connections refused since the last sweep
  // The frame inspector's captures, shared by every environment this server makes; the sweep ends those
  // whose time is up.
  const std::shared_ptr<FrameCaptures> captures_ = std::make_shared<FrameCaptures>();
  // Offline warnings of configured devices; null unless limits_.offlineAfter is set. Only the sweep checks.
  std::unique_ptr<DeviceLiveness> liveness_;
};

// A server (not yet listening) for the centre address `centerAddress` (6 bytes), writing the given
// versions into command frames. Connections run on `loop`, which must outlive them.
std::shared_ptr<TcpServer> NewServer(uint16_t port, std::span<const uint8_t, 6> centerAddress, uint8_t majorVersion,
                                     uint8_t subVersion, driver::App& app, std::shared_ptr<const BuiltinDevices> devices,
                                     EventLoop& loop = DefaultEventLoop(), ConnectionLimits limits = {});

}  // namespace service
