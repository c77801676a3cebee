/*
 * Turns the runtime's calls into work on one long-lived TCP server. A start parses and checks its
 * configuration first, fills a new device registry, then either reconfigures the existing server
 * or makes one, and last asks it to listen. A command takes its own reference to that server,
 * sends through it, and reports the outcome to the device log and the command log before
 * returning. Starts and stops exclude each other through one lock; a second, briefly held lock
 * guards the server pointer, so commands do not wait for a start to finish.
 */
#include "internal/service/driver.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "internal/model/model.h"
#include "internal/service/event_loop.h"
#include "internal/service/schema.h"
#include "internal/service/server.h"
#include "internal/service/types.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "runtime/driver/config.h"
#include "runtime/logger/logger.h"

namespace service {
namespace {

// The request with its members named, as the command log lines print it.
std::string FormatRequest(const entity::Command& c) {
  // Doubled braces print as single ones. The command text goes in unparsed, so this also works for
  // a command that is not valid JSON.
  return fmt::format("{{Table:{} Id:{} SerialNo:{} Command:{}}}", c.Table, c.Id, c.SerialNo, c.Cmd);
}

// The command definition with its members named; parameters as JSON.
std::string FormatCommand(const model::Command& c) {
  std::string params;
  // Entries are separated by a space from the second on, as in "a:1 b:2". A value that cannot be
  // written as JSON leaves its name with nothing after the colon.
  for (const auto& [name, value] : c.Params) {
    base::json::Writer w;
    base::json::WriteJson(w, value);
    params += fmt::format("{}{}:{}", params.empty() ? "" : " ", name, w.ok() ? w.Take() : std::string());
  }
  // Each op prints as a literal "{}", because joined strings are not read as format text: two ops
  // give "Ops:[{} {}]".
  return fmt::format("{{Name:{} ShowName:{} Ops:[{}] Params:map[{}]}}", c.Name, c.ShowName,
                     fmt::join(std::vector<std::string>(c.Ops.size(), "{}"), " "), params);
}

std::string FormatBatch(const entity::BatchCommand& c) {
  return fmt::format("{{Table:{} Ids:[{}] SerialNo:{} Command:{}}}", c.Table, fmt::join(c.Ids, " "), c.SerialNo, c.Cmd);
}

}  // namespace

FireFightingDriver::FireFightingDriver(uint16_t port, EventLoop* loop) : port_(port), loop_(loop) {}

FireFightingDriver::~FireFightingDriver() = default;

std::shared_ptr<FireFightingDriver> NewDriver(uint16_t port) { return std::make_shared<FireFightingDriver>(port); }

std::shared_ptr<TcpServer> FireFightingDriver::server() const {
  // Returns a shared reference, so the lock is needed only for the copy and the caller can use the
  // server after it is released.
  std::lock_guard<std::mutex> lock(srvLock_);
  return srv_;
}

base::Status FireFightingDriver::Start(const base::Context& ctx, driver::App& app, const std::string& config) {
  // Held for the whole start: the check for an existing server and the making of one must not
  // interleave with another Start or a Stop, or two servers could be made.
  std::lock_guard<std::mutex> starting(startLock_);
  logger::InfoContext(ctx, "启动驱动");
  logger::DebugContext(ctx, "启动驱动: config = {}", config);

  model::DriverInstance instance;
  if (base::Status st = base::json::Unmarshal(config, instance); !st.ok()) {
    logger::Default().ErrorContext(ctx, "启动驱动: 解析驱动配置失败, config = {}, {}", config, st);
    return base::Wrapf(st, "解析驱动配置失败, {}", st);
  }
  const model::Settings& settings = instance.Config.Settings;
  // Checked before anything is changed, so a bad address leaves the running server with its
  // previous configuration.
  base::Result<std::array<uint8_t, 6>> center = settings.GetAddress();
  if (!center) {
    logger::Default().ErrorContext(ctx, "启动驱动: 无效的监控中心地址 '{}', {}", settings.Address, center.error());
    return base::Wrapf(center.error(), "无效的监控中心地址 '{}', {}", settings.Address, center.error());
  }

  // A restart keeps the server, its listener and its connections: only what the start decides changes.
  // The lines of the stop that a restart used to be are kept; the listener is not closed.
  std::shared_ptr<TcpServer> srv = server();
  if (srv) {
    logger::InfoContext(ctx, "停止驱动");
    logger::InfoContext(ctx, "驱动已停止");
  }

  if (instance.Models.empty()) logger::WarnContext(ctx, "启动驱动: 该驱动实例未绑定到任何工作表");
  // Filled completely before the server gets it, so no command or frame meets a half-built
  // registry.
  std::shared_ptr<BuiltinDevices> devices = NewBuiltinDevices();
  for (const model::Model& m : instance.Models) {
    base::Context tableCtx = logger::NewTableContext(ctx, m.Id);
    if (m.Devices.empty()) {  // merging keeps the devices as they are, one for one
      logger::InfoContext(tableCtx, "启动驱动: 设备表={}. 该设备表内没有添加任何设备", m.Id);
      continue;
    }
    devices->AddModel(ctx, m);  // the model's devices as merged, sharing its tags
  }

  // Command frames carry major version 1 when none is configured; both numbers are one byte.
  auto major = static_cast<uint8_t>((settings.MajorVersion == 0 ? 1 : settings.MajorVersion) & 0xff);
  // The mask keeps the low eight bits, so 257 becomes 1. Unlike the major version, an absent sub
  // version stays 0.
  auto minor = static_cast<uint8_t>(settings.SubVersion & 0xff);
  if (srv) {
    // Only these four values change on a restart; the port, app, event loop and limits stay those
    // the server was made with.
    srv->configure(*center, major, minor, devices);
  } else {
    // Read only when the server is made. A negative maxConnections is raised to 0 before the cast,
    // since -1 as a size_t would be a huge number.
    const ConnectionLimits limits{
        .firstFrameTimeout = driver::Cfg.FirstFrameTimeout,
        .maxConnections = static_cast<size_t>(std::max<int64_t>(driver::Cfg.MaxConnections, 0)),
        .offlineAfter = driver::Cfg.OfflineAfter};
    srv = NewServer(port_, *center, major, minor, app, devices, loop_ ? *loop_ : DefaultEventLoop(), limits);
    // The server is stored before it listens, so if listening fails the next Start finds it and
    // tries again instead of making another.
    std::lock_guard<std::mutex> lock(srvLock_);
    srv_ = srv;
  }
  // Listens unless it does already (after Stop, or when the first start could not bind the port).
  if (base::Status st = srv->start(base::Context()); !st.ok()) {
    logger::Default().ErrorContext(logger::NewErrorContext(ctx, st), "启动驱动: 启动 TCP 服务失败, {}", st);
    return base::Wrapf(st, "启动驱动: 启动 tcp server 失败, {}", st);
  }
  // Logs the configured port, so with port 0 the line ends in ":0" whatever port the system chose.
  logger::InfoContext(ctx, "启动驱动: listening on :{}", port_);
  return base::Status::Ok();
}

base::Status FireFightingDriver::Stop(const base::Context& ctx, driver::App&) {
  std::lock_guard<std::mutex> stopping(startLock_);
  stopLocked(ctx);
  return base::Status::Ok();
}

// The caller must hold startLock_. The pointer is kept after the stop, so a later Start reuses
// this server; with no server yet there is nothing to do or log.
void FireFightingDriver::stopLocked(const base::Context& ctx) {
  std::shared_ptr<TcpServer> srv = server();
  if (!srv) return;
  logger::InfoContext(ctx, "停止驱动");
  srv->stop();
  logger::InfoContext(ctx, "驱动已停止");
}

base::Result<entity::Any> FireFightingDriver::Run(const base::Context& ctx, driver::App& app, const entity::Command& cmd) {
  try {
    return run(ctx, app, cmd);
  } catch (...) {
    // A fault anywhere in the command path fails this command only.
    std::string fault;
    // Rethrowing inside the handler recovers the exception's type, so that a standard exception
    // gives its message and anything else a fixed text.
    try {
      throw;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    std::string text = fmt::format("执行指令: panic, {}, {}", FormatRequest(cmd), fault);
    // The text is passed as an argument because it contains braces, which would be read as
    // placeholders if it were the format string.
    logger::Default().ErrorContext(ctx, "{}", text);
    return base::Errorf("{}", text);
  }
}

base::Result<entity::Any> FireFightingDriver::run(const base::Context& ctx, driver::App& app, const entity::Command& cmd) {
  model::Command def;
  // A command that cannot be parsed returns here, before any device or command log is written.
  if (base::Status st = base::json::Unmarshal(cmd.Cmd, def); !st.ok()) {
    return base::Wrapf(st, "解析指令参数失败, {}", st);
  }
  logger::InfoContext(ctx, "执行指令: 设备表={},设备={},serialNo={}. {}", cmd.Table, cmd.Id, cmd.SerialNo,
                      FormatCommand(def));

  std::shared_ptr<TcpServer> srv = server();
  base::Status sent = srv ? srv->sendCommand(ctx, cmd.SerialNo, cmd.Table, cmd.Id, def)
                          : base::Errorf("驱动未启动, 无法发送指令");
  // Starts as a success with time 0; a failed send overwrites the status and description, and the
  // time is set just before reporting.
  entity::Log log{cmd.SerialNo, std::string(entity::kLogSuccess), 0, "发送成功"};
  if (!sent.ok()) {
    logger::Default().ErrorContext(ctx, "执行指令: 设备表={},设备={},serialNo={}. 发送失败, {}", cmd.Table, cmd.Id,
                                   cmd.SerialNo, sent);
    app.LogError(cmd.Table, cmd.Id, entity::Any(fmt::format("指令执行失败, {}", sent)));
    log.Status = entity::kLogFailure;
    log.Desc = sent.message();
  } else {
    logger::InfoContext(ctx, "执行指令: 设备表={},设备={},serialNo={}. 执行结果 {}", cmd.Table, cmd.Id, cmd.SerialNo,
                        entity::Any());
    app.LogInfo(cmd.Table, cmd.Id, entity::Any(fmt::format("指令执行成功, 指令结果 {}", entity::Any())));
  }
  log.UnixTime = base::UnixMillis(base::SystemClock().Now());
  // A failed report is only logged: the caller's result depends on the send alone. An exception
  // thrown here is different, as Run turns it into an error even if the command was sent.
  if (base::Status st = app.RunLog(base::Context(), log); !st.ok()) {
    logger::Default().ErrorContext(ctx, "执行指令: 设备表={},设备={},serialNo={}. 上报指令下发结果失败, {}", cmd.Table,
                                   cmd.Id, cmd.SerialNo, st);
  }
  if (!sent.ok()) return sent;
  return entity::Any();
}

base::Result<entity::Any> FireFightingDriver::BatchRun(const base::Context& ctx, driver::App&,
                                                       const entity::BatchCommand& cmd) {
  logger::InfoContext(ctx, "批量执行指令, cmd = {}", FormatBatch(cmd));
  return base::Errorf("不支持批量执行指令");
}

base::Result<entity::Any> FireFightingDriver::WriteTag(const base::Context&, driver::App&, const entity::Command&) {
  return base::Errorf("不支持数据点写入");
}

base::Result<entity::Any> FireFightingDriver::Debug(const base::Context&, driver::App&, const std::string&) {
  return base::Errorf("不支持 debug");
}

base::Result<entity::Any> FireFightingDriver::HttpProxy(const base::Context&, driver::App&, const std::string&,
                                                        const driver::HeaderMap&, const std::string&) {
  return base::Errorf("不支持 http proxy 功能");
}

base::Result<std::string> FireFightingDriver::Schema(const base::Context&, driver::App&) {
  return std::string(DriverSchema());
}

}  // namespace service
