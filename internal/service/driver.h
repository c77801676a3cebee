// FireFightingDriver: the driver the runtime drives. Start reads a driver-instance configuration, builds
// a fresh device registry and hands it to the driver's one TCP server for the devices (made and started
// by the first Start); Run sends one platform command to a device and reports the outcome; Schema returns
// the configuration schema; the other operations are refused.
//
// The driver owns the device connections through its server, across starts: a start swaps in the new
// registry, centre address and versions and keeps the listener (on the port of the process settings) and
// every connection, so commands reach devices connected before it and their next frames are mapped with
// it. Stop closes the listener; the connections end with the process (their last answers still go out).
//
// Operations may run concurrently (the runtime serves every request on a task of its own). `srv_` is set
// once, by the first Start, under a short lock; what a start changes is swapped whole inside the server,
// so a Run sees either the old configuration or the new one.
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
  // A driver whose server listens on `port` (0: a port the system chooses at the first Start, kept
  // afterwards) and runs its connections on `loop` (the process's default event loop when null).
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

  // The server made by the first Start that got as far as making one, or null.
  std::shared_ptr<TcpServer> server() const;

 private:
  base::Result<entity::Any> run(const base::Context& ctx, driver::App& app, const entity::Command& cmd);
  void stopLocked(const base::Context& ctx);

  const uint16_t port_;
  EventLoop* const loop_;
  std::mutex startLock_;  // one Start or Stop at a time
  mutable std::mutex srvLock_;  // guards srv_ only (set once)
  std::shared_ptr<TcpServer> srv_;
};

// The driver for the program entry.
std::shared_ptr<FireFightingDriver> NewDriver(uint16_t port);

}  // namespace service
