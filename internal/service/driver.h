// FireFightingDriver: the driver the runtime drives. Start reads a driver-instance configuration, builds
// a fresh device registry and (re)starts the TCP server for the devices; Run sends one platform command
// to a device and reports the outcome; Schema returns the configuration schema; the other operations
// are refused.
//
// Operations may run concurrently (the runtime serves every request on a task of its own). `srv` is
// replaced by Start while Runs read it: it is taken under a short lock, so a Run uses either the old
// server or the new one, whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/driver/contracts.h"

namespace service {

class TcpServer;
class EventLoop;

class FireFightingDriver : public driver::Driver {
 public:
  // A driver whose servers listen on `port` (0: a port the system chooses) and run their connections
  // on `loop` (the process's default event loop when null).
  explicit FireFightingDriver(uint16_t port, EventLoop* loop = nullptr);
  ~FireFightingDriver() override;

  base::Result<entity::Any> BatchRun(const base::Context& ctx, driver::App& app, const entity::BatchCommand& cmd) override;
  base::Result<entity::Any> Debug(const base::Context& ctx, driver::App& app, const std::string& body) override;
  base::Result<entity::Any> HttpProxy(const base::Context& ctx, driver::App& app, const std::string& type,
                                      const driver::HeaderMap& header, const std::string& body) override;
  base::Result<entity::Any> Run(const base::Context& ctx, driver::App& app, const entity::Command& cmd) override;
  base::Result<std::string> Schema(const base::Context& ctx, driver::App& app) override;
  base::Status Start(const base::Context& ctx, driver::App& app, const std::string& config) override;
  base::Status Stop(const base::Context& ctx, driver::App& app) override;
  base::Result<entity::Any> WriteTag(const base::Context& ctx, driver::App& app, const entity::Command& cmd) override;

  // The server made by the last Start that got as far as making one, or null.
  std::shared_ptr<TcpServer> server() const;

 private:
  base::Result<entity::Any> run(const base::Context& ctx, driver::App& app, const entity::Command& cmd);
  void stopLocked(const base::Context& ctx);

  const uint16_t port_;
  EventLoop* const loop_;
  std::mutex startLock_;  // one Start or Stop at a time
  mutable std::mutex srvLock_;  // guards srv_ only
  std::shared_ptr<TcpServer> srv_;
};

// The driver for the program entry.
std::shared_ptr<FireFightingDriver> NewDriver(uint16_t port);

}  // namespace service
