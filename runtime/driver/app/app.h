// The runtime object: the App the driver is handed. It publishes point values, warnings and device log
// lines to the message broker, passes events, command logs and table-data calls to the driver-manager
// link, and runs the process from the link's start to the stop signal.
//
// The program entry does, in this order:
//   driver::BlockStopSignals();        // first, before any thread exists
//   driver::InitConfig(argc, argv);
//   std::shared_ptr<driver::RuntimeApp> app = driver::NewApp();
//   app->Start(driver);                // never returns
// and hands `app->metrics()` to the device link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "runtime/conn/mq/transport.h"
#include "runtime/driver/app/value_cache.h"
#include "runtime/driver/contracts.h"
#include "runtime/driver/diagnostics/counters.h"
#include "runtime/driver/diagnostics/server.h"
#include "runtime/driver/link/device_tables.h"
#include "runtime/driver/link/link.h"
#include "runtime/driver/metrics.h"
#include "runtime/logger/logger.h"

namespace driver {

// Blocks SIGTERM and SIGINT in the calling thread; threads started afterwards inherit the mask, so the
// stop signals reach only the one place that waits for them (Start). The program entry calls it
// before anything starts a thread; otherwise a signal may land on a thread that does not wait for it
// and end the process without the orderly shutdown.
void BlockStopSignals();

// What the process's stop asks of the device link (wired by the program entry; the runtime does not know
// the device link itself).
struct DeviceLinkStop {
  // Stops reading devices: no frame is confirmed afterwards that was not accepted before.
  std::function<void()> stopReading;
  // Waits until every accepted frame is mapped and its writes have completed, or the deadline passes;
  // returns how many were not.
  std::function<uint64_t(std::chrono::steady_clock::time_point deadline)> drain;
};

// What Lifecycle may be given instead of the process-wide defaults (tests).
struct LifecycleOptions {
  // Called when a second SIGINT arrives while stopping; default: end the process at once with exit
  // status 130 (the shell's code for an interrupted program).
  std::function<void()> on_second_interrupt;
};

class RuntimeApp final : public App {
 public:
  // Where a missing table id is looked up; default: the link's device → table caches.
  using TablesSource = std::function<std::shared_ptr<const DeviceTables>()>;

  struct Options {
    const base::Clock* clock = &base::SystemClock();  // "now" of points, warnings and log lines
    TablesSource tables;                               // empty: the link's caches
  };

  // Uses `transport` (its clean-up runs at shutdown, or in the destructor when Start never ran) and
  // reads every setting from Cfg at each use.
  explicit RuntimeApp(mq::Transport transport) : RuntimeApp(std::move(transport), Options()) {}
  RuntimeApp(mq::Transport transport, Options options);
  // Stops the diagnostics server and the link; runs the transport's clean-up if Start has not.
  ~RuntimeApp() override;
  RuntimeApp(const RuntimeApp&) = delete;
  RuntimeApp& operator=(const RuntimeApp&) = delete;

  // Starts the diagnostics server on Cfg.Pprof's address (logged; a failure is only logged).
  void StartDiagnostics();
  // The diagnostics server's port; 0 when it is not serving.
  int DiagnosticsPort() const;
  // Where the diagnostics server's GET /devices reads the device list (the program entry gives the device
  // link's); nothing when the server is not serving.
  void SetDeviceList(diagnostics::DeviceListSource source);
  // What answers the diagnostics server's frame inspector (the program entry gives the device link's).
  void SetFrameInspector(diagnostics::FrameInspector inspector);

  // The counters the device link reports to; live as long as this object.
  Metrics& metrics() { return counters_; }
  const diagnostics::Counters& counters() const { return counters_; }

  // The device link's part in the process's stop. Set before Start.
  void SetDeviceLinkStop(DeviceLinkStop stop) { deviceLinkStop_ = std::move(stop); }

  // Start's steps up to the exit: starts the link with `driver`, waits for SIGTERM or SIGINT, then stops
  // reading devices, stops the driver (context without deadline; a failure is logged at warn level), lets
  // the frames already accepted be delivered within Cfg.ShutdownTimeout (one info line with the number
  // abandoned), stops the link and the transport, logs "关闭服务: 信号=<name>" and returns the signal
  // number. A second SIGINT while stopping calls options.on_second_interrupt. Called once.
  int Lifecycle(std::shared_ptr<Driver> driver, LifecycleOptions options = {});

  // App.
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  base::Status WritePoints(const base::Context& ctx, const entity::Point& point) override;
  base::Status WritePointsAsync(const base::Context& ctx, const entity::Point& point, WriteDone* done) override;
  base::Status WriteWarning(const base::Context& ctx, const entity::Warn& warn) override;
  base::Status WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                    const entity::WarnRecovery& recovery) override;
  void LogDebug(const std::string& table, const std::string& device, const entity::Any& message) override;
  void LogInfo(const std::string& table, const std::string& device, const entity::Any& message) override;
  void LogWarn(const std::string& table, const std::string& device, const entity::Any& message) override;
  void LogError(const std::string& table, const std::string& device, const entity::Any& message) override;
  base::Status WriteEvent(const base::Context& ctx, const entity::Event& event) override;
  base::Status WriteEventAsync(const base::Context& ctx, const entity::Event& event, WriteDone* done) override;
  base::Status RunLog(const base::Context& ctx, const entity::Log& log) override;
  base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& device,
                          base::json::Value& target) override;
  base::Status UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                               const std::map<std::string, entity::Any>& fields) override;
  std::string GetProjectId() override;

 private:
  // `table` when given; otherwise the table of `device` in the link caches, with the two lookup errors.
  base::Result<std::string> tableOf(const std::string& table, const std::string& device) const;
  // Processes the point and starts its publish; an error is a refusal before publishing.
  base::Status writePoints(const base::Context& ctx, const std::string& table, const entity::Point& point,
                           WriteDone* done);
  // Publishes and counts the outcome, telling `done` (when given) whether the broker took the message.
  void publishAsync(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload,
                    WriteDone* done);
  // publishAsync, waiting for the outcome.
  base::Status publish(const base::Context& ctx, std::span<const std::string> parts, std::string_view payload);
  void publishLog(std::string_view level, const std::string& table, const std::string& device,
                  const entity::Any& message);
  void cleanup();

  mq::Transport mq_;
  std::unique_ptr<Client> cli_;
  ValueCache cacheValue_;
  Options options_;
  diagnostics::Counters counters_;
  std::unique_ptr<diagnostics::Server> diagnostics_;
  // The process logger when this object was made (logging is set up before); it shares its level with
  // every later logger, and reading it takes no shared reference count on the hot path.
  const logger::Logger log_;
  std::once_flag cleaned_;
  DeviceLinkStop deviceLinkStop_;
};

// Builds the runtime object from Cfg: checks the identities ("服务id不能为空", "驱动id或name不能为空"),
// names the service on every log line (project-serviceId-driverId), initialises logging, logs the
// configuration at debug level with the passwords masked, creates the transport
// ("初始化消息队列错误,<transport error>") and starts the diagnostics server when pprof.enable. The
// error text is what NewApp writes to standard error.
base::Result<std::shared_ptr<RuntimeApp>> BuildApp();

// BuildApp, or its error on standard error and exit status 2.
std::shared_ptr<RuntimeApp> NewApp();

}  // namespace driver
