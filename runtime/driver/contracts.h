// The two contracts between the runtime and the driver: Driver (implemented by the driver, called by
// the runtime) and App (implemented by the runtime, handed to every driver operation). Operations may
// be called from many threads at once, several of the same kind together.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json_value.h"
#include "pkg/base/result.h"
#include "runtime/driver/entity/any.h"
#include "runtime/driver/entity/point.h"
#include "runtime/driver/entity/records.h"
#include "runtime/driver/entity/warn.h"

namespace driver {

// The context value that marks writes urgent: a fire alarm's points. WritePointsAsync sends them ahead of
// the routine points still waiting for the broker, taking the device's earlier points along ahead of
// them, so a device's points keep their order.
inline const base::ContextKey<bool> kUrgentWriteKey{"urgent write"};

// `ctx` with the writes made with it marked urgent.
inline base::Context WithUrgentWrite(const base::Context& ctx) { return ctx.WithValue(kUrgentWriteKey, true); }

class App;

// Receives the outcome of asynchronous writes (WritePointsAsync, WriteEventAsync): Done is called exactly
// once for every write started with it, from any thread (often a transport's or the link's own), never
// while the caller's own locks may be held by it; it must not block. One object may be given to many
// writes (the points of a frame) and counts them itself.
class WriteDone {
 public:
  virtual void Done(const base::Status& status) noexcept = 0;

 protected:
  ~WriteDone() = default;
};

// Request headers of an HTTP proxy request: name → values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;

  virtual base::Result<entity::Any> BatchRun(const base::Context& ctx, App& app, const entity::BatchCommand& cmd) = 0;
  virtual base::Result<entity::Any> Debug(const base::Context& ctx, App& app, const std::string& body) = 0;
  virtual base::Result<entity::Any> HttpProxy(const base::Context& ctx, App& app, const std::string& type,
                                              const HeaderMap& header, const std::string& body) = 0;
  virtual base::Result<entity::Any> Run(const base::Context& ctx, App& app, const entity::Command& cmd) = 0;
  // The schema document text.
  virtual base::Result<std::string> Schema(const base::Context& ctx, App& app) = 0;
  // `config` is the configuration document as received; may be called again with a new one.
  virtual base::Status Start(const base::Context& ctx, App& app, const std::string& config) = 0;
  // Called once at shutdown, with a context without deadline.
  virtual base::Status Stop(const base::Context& ctx, App& app) = 0;
  virtual base::Result<entity::Any> WriteTag(const base::Context& ctx, App& app, const entity::Command& cmd) = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Fills `target` with the platform's record of a device.
  virtual base::Status FindDevice(const base::Context& ctx, const std::string& table, const std::string& device,
                                  base::json::Value& target) = 0;
  virtual std::string GetProjectId() = 0;
  virtual void LogDebug(const std::string& table, const std::string& device, const entity::Any& message) = 0;
  virtual void LogError(const std::string& table, const std::string& device, const entity::Any& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& device, const entity::Any& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& device, const entity::Any& message) = 0;
  virtual base::Status RunLog(const base::Context& ctx, const entity::Log& log) = 0;
  // Runs the driver until the process is told to stop; does not return.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  virtual base::Status UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                       const std::map<std::string, entity::Any>& fields) = 0;
  virtual base::Status WriteEvent(const base::Context& ctx, const entity::Event& event) = 0;
  virtual base::Status WritePoints(const base::Context& ctx, const entity::Point& point) = 0;

  // WritePoints without waiting for the broker. An error returned means the point was refused before
  // anything was published (unknown table, empty fields, nothing left to publish, ...) and `done` is not
  // called; ok means its publish has started and `done` will be told whether the broker took it. By
  // default the synchronous WritePoints, reported at once.
  virtual base::Status WritePointsAsync(const base::Context& ctx, const entity::Point& point, WriteDone* done) {
    if (base::Status st = WritePoints(ctx, point); !st.ok()) return st;
    done->Done(base::Status::Ok());
    return base::Status::Ok();
  }
  // WriteEvent without waiting for the manager, on the same terms as WritePointsAsync: an error returned
  // is a refusal before sending; otherwise `done` is told whether the manager took the event.
  virtual base::Status WriteEventAsync(const base::Context& ctx, const entity::Event& event, WriteDone* done) {
    if (base::Status st = WriteEvent(ctx, event); !st.ok()) return st;
    done->Done(base::Status::Ok());
    return base::Status::Ok();
  }
  virtual base::Status WriteWarning(const base::Context& ctx, const entity::Warn& warn) = 0;
  virtual base::Status WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                            const entity::WarnRecovery& recovery) = 0;
};

}  // namespace driver
