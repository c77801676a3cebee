// TcpServer: the monitoring centre's listening side. Accepts device connections on one port, keeps
// the live ones under random ids, and routes platform commands to the connection that heard the
// addressed device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/model/model.h"
#include "internal/service/event_loop.h"
#include "internal/service/types.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace driver {
class App;
}  // namespace driver

namespace service {

class TcpClient;
struct ClientEnv;

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  // Use NewServer.
  TcpServer(uint16_t port, std::array<uint8_t, 6> centerAddress, uint8_t majorVersion, uint8_t subVersion,
            driver::App& app, std::shared_ptr<const BuiltinDevices> devices, EventLoop& loop);
  // Stops listening; accepted connections live on.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on the port on all local addresses and starts accepting. Error: "端口 %d 已被占用" whatever
  // the cause. `ctx` is not used further.
  base::Status start(const base::Context& ctx);

  // Sends one platform command to the device `deviceId` of table `tableId`. Errors, in the order tested:
  //   "未找到设备的配置信息"                       the device is not registered
  //   "设备当前属于设备表 '%s' 与指令中的设备表 '%s' 不匹配, 请确保调整设备后重启驱动"
  //   "未找到指令的配置信息"                       the command's name is missing from its params
  //   "未找到设备的连接信息"                       no live connection has heard the device
  //   "构建请求报文失败, %+v"                      the frame could not be built (its serial number is used up)
  // A failed write is logged by the connection, not returned. Thread-safe.
  base::Status sendCommand(const base::Context& ctx, std::string_view serialNo, std::string_view tableId,
                           std::string_view deviceId, const model::Command& command);

  // Closes the listener; accepted connections keep running with the registry they were given, and a new
  // server may bind the same port at once. Later calls do nothing.
  void stop();

  // The port listened on (the one chosen by the system when 0 was asked for); 0 before start.
  uint16_t localPort() const;
  // The number of live connections.
  size_t clientCount() const;

  // The close handler given to every connection: forgets connection `id`.
  void handleClose(const std::string& id);

 private:
  struct Listener;
  // Accepts the next connection. Accepting goes on until stop, whatever the failures: a failed accept
  // (out of descriptors, say) is logged and tried again after a pause.
  void accept();
  void retryAccept();
  void acceptSucceeded();

  base::Context loggerCtx_;
  const std::array<uint8_t, 6> centerAddress_;
  const uint8_t majorVersion_;
  const uint8_t subVersion_;
  const uint16_t port_;
  driver::App& app_;
  EventLoop& loop_;

  mutable std::mutex listenerLock_;  // the acceptor is used by the accept loop and by stop
  std::unique_ptr<Listener> listener_;
  uint16_t boundPort_ = 0;

  const std::shared_ptr<const BuiltinDevices> devices_;
  std::shared_ptr<const ClientEnv> clientEnv_;  // made by start, then only read
  mutable std::shared_mutex clientLock_;
  std::unordered_map<std::string, std::shared_ptr<TcpClient>> clients_;
};

// A server (not yet listening) for the centre address `centerAddress` (6 bytes), writing the given
// versions into command frames. Connections run on `loop`, which must outlive them.
std::shared_ptr<TcpServer> NewServer(uint16_t port, std::span<const uint8_t, 6> centerAddress, uint8_t majorVersion,
                                     uint8_t subVersion, driver::App& app, std::shared_ptr<const BuiltinDevices> devices,
                                     EventLoop& loop = DefaultEventLoop());

}  // namespace service
