// Device log lines: published to the message broker whatever the process's own log level.
#include "pkg/base/json_writer.h"
#include "pkg/base/timefmt.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"

namespace driver {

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
  // Not waited for: the outcome only shows in the publish counters.
  publishAsync(base::Context(), parts, w.str(), nullptr);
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
