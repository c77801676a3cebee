// Client: the runtime's link to the platform's driver manager. It connects over gRPC, keeps the seven
// request streams open, serves every request they bring by calling the Driver and sending back the
// reply document, checks the link's health and rebuilds it when a check fails, and carries the four
// unary calls of the data services (events, command logs, table-data lookups and updates).
//
// Settings are read from `Cfg` (driverGrpc.*, serviceId, project, driver id and name, group) at each use.
// gRPC types stay inside the .cc files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json_value.h"
#include "pkg/base/status.h"
#include "runtime/driver/contracts.h"
#include "runtime/driver/entity/any.h"
#include "runtime/driver/entity/records.h"
#include "runtime/driver/link/device_tables.h"
#include "runtime/driver/link/handler_pool.h"
#include "runtime/driver/metrics.h"

namespace driver {

// The number of request streams a healthy link keeps open.
inline constexpr int32_t kStreamTotal = 7;

class Client {
 public:
  // `metrics` (optional, outliving the client) counts the requests of each stream; `handlers` bounds the
  // request handlers (HandlerPool: a request beyond them is answered at once with an error).
  explicit Client(Metrics* metrics = nullptr, HandlerLimits handlers = {});
  // Stops the link and waits for every thread it started, request handlers included.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Serves `driver` with `app` (which must outlive the client): starts the link loop and returns at
  // once. Called once.
  void Start(App* app, std::shared_ptr<Driver> driver);
  // Runs `f` on the start stream's worker after each start request has been served and answered (the
  // runtime hands freed parsing memory back to the system there). Set before Start.
  void SetAfterStart(std::function<void()> f) { afterStart_ = std::move(f); }
  // Ends the link loop, closes the connection and waits for the loop and its stream workers to end.
  // Request handlers still running finish on their own. Idempotent.
  void Stop();

  // The unary calls. Each is bounded by `driverGrpc.callTimeout`, or by the deadline of `ctx` when that
  // comes first, and is cancelled when the link closes (no metadata of their own). Errors: the call's
  // ("rpc error: code = DeadlineExceeded desc = …", "… Canceled …" when the link closed under it), the
  // manager's refusal (its info text as it stands), "驱动管理连接未建立" when no connection is open (also
  // between link cycles).
  base::Status WriteEvent(const base::Context& ctx, const entity::Event& event);
  // WriteEvent without waiting: returns at once and calls `done` exactly once with what WriteEvent would
  // return. `done` runs on the caller's thread when the outcome is known at once (a refused event, no
  // connection, `ctx` already ended), else on a gRPC thread, where it must not block. No thread waits
  // for the manager meanwhile.
  void WriteEventAsync(const base::Context& ctx, const entity::Event& event, std::function<void(base::Status)> done);
  base::Status RunLog(const base::Context& ctx, const entity::Log& log);
  // Fills `target` (when given) with the manager's answer.
  base::Status UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                               const std::map<std::string, entity::Any>& fields, base::json::Value* target);
  base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& device,
                          base::json::Value& target);

  // Device → table facts of the last start configuration that decoded.
  std::shared_ptr<const DeviceTables> Tables() const { return tables_.Load(); }
  // Request streams open now.
  int32_t StreamCount() const { return streamCount_.load(); }

  struct Connection;  // one channel to the manager and the streams opened on it (link_internal.h)
  struct InFlight;    // the unary calls in flight (link_internal.h)

 private:
  void start();
  base::Status run(const base::Context& loop);
  base::Status connManager();
  void close();
  void healthCheck(const base::Context& cycle);
  // Starts the seven stream workers of a cycle; an error when a thread could not be started (those
  // started are in `workers`, to be joined once the cycle is cancelled).
  base::Status startStream(const base::Context& cycle, std::vector<std::thread>& workers);
  template <typename Kind>
  void streamWorker(const base::Context& cycle);
  template <typename Kind>
  base::Status serveStream(const base::Context& ctx);
  // Start requests: the runtime's own reading of the configuration before the driver gets it; false
  // when it does not decode (then the request has been answered already).
  bool acceptStart(const std::string& config, base::Context& start_ctx, std::string& error);
  std::shared_ptr<Connection> connection() const;

  std::shared_mutex lock_;
  std::atomic<std::shared_ptr<Connection>> conn_;
  App* app_ = nullptr;
  std::shared_ptr<Driver> driver_;
  std::function<void()> cancelLoop_;
  std::function<void()> afterStart_;  // ends the link loop (its context's cancellation)
  DeviceTableCache tables_;
  std::atomic<int32_t> streamCount_{0};
  Metrics* const metrics_;

  std::thread loop_;
  std::unique_ptr<HandlerPool> handlers_;
  std::unique_ptr<InFlight> inflight_;
  std::atomic<bool> stopped_{false};
};

}  // namespace driver
