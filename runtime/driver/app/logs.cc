// Device log lines: published to the message broker whatever the process's own log level.
#include "pkg/base/json_writer.h"
#include "pkg/base/timefmt.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"

namespace driver {
namespace {

// The completion of publishes nobody waits for or counts; one for all of them.
mq::Completion& IgnoredOutcome() {
  struct Ignored final : mq::Completion {
    void Done(mq::PublishResult) noexcept override {}
  };
  static Ignored ignored;
  return ignored;
}

}  // namespace

void RuntimeApp::publishLog(std::string_view level, const std::string& table, const std::string& device,
                            const entity::Any& message) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("message");
  entity::WriteJson(w, message);
  w.Key("time");
  w.String(base::FormatDateTime(options_.clock->Now()));
  w.EndObject();
  if (!w.ok()) return;  // a message that cannot be written as JSON is dropped
  const std::string parts[] = {"logs", Cfg.Project, std::string(level), table, device};
  // Not waited for, and not counted: /metrics counts points, warnings and their failures, and a device's
  // log lines are neither.
  mq_.mq->PublishAsync(base::Context(), parts, w.str(), &IgnoredOutcome());
}

void RuntimeApp::LogDebug(const std::string& table, const std::string& device, const entity::Any& message) {
  publishLog("debug", table, device, message);
}
void RuntimeApp::LogInfo(const std::string& table, const std::string& device, const entity::Any& message) {
  publishLog("info", table, device, message);
}
void RuntimeApp::LogWarn(const std::string& table, const std::string& device, const entity::Any& message) {
  publishLog("warn", table, device, message);
}
void RuntimeApp::LogError(const std::string& table, const std::string& device, const entity::Any& message) {
  publishLog("error", table, device, message);
}

}  // namespace driver
