/*
 * Builds the runtime object from Cfg and connects the driver's calls to the driver-manager link
 * and the diagnostics counters. BuildApp checks the identities, sets up logging, connects the
 * broker transport and only then makes the RuntimeApp, whose constructor gives the counters their
 * views of link and transport. Events and command logs go through the link and have their outcome
 * counted; device lookups and table updates are passed on uncounted. SetDeviceList and
 * SetFrameInspector do nothing unless StartDiagnostics has succeeded before them.
 */
#include "runtime/driver/app/app.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/driver/config.h"
#include "runtime/driver/diagnostics/profiles.h"
#include "runtime/logger/logger.h"

namespace driver {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold.
std::string TransportLabel(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

}  // namespace

RuntimeApp::RuntimeApp(mq::Transport transport, Options options)
    : mq_(std::move(transport)),
      cli_(std::make_unique<Client>(&counters_)),  // only its address: counters_ is built before any request
      options_(std::move(options)),
      counters_(TransportLabel(Cfg.MQ.Type), options_.clock->Now()),
      log_(logger::Default()) {
  // The raw pointer stays valid because cli_ is declared before options_ and counters_, and so is
  // destroyed after both.
  if (!options_.tables) options_.tables = [cli = cli_.get()] { return cli->Tables(); };
  counters_.SetLinkState([cli = cli_.get()] {
    int32_t open = cli->StreamCount();
    // The link counts as up only when all kStreamTotal streams are open; the number open is
    // reported as well, so a partial link can be seen.
    return diagnostics::LinkState{open == kStreamTotal, open};
  });
  // A start parses a whole configuration and rebuilds the registry: what it freed goes back to the system
  // rather than staying resident until the next start.
  cli_->SetAfterStart([] { diagnostics::ReleaseFreeMemory(); });
  // Holds a share of the transport, so the counts stay readable after its clean-up; a null
  // transport reports zeros.
  counters_.SetBufferState([mq = mq_.mq] {
    mq::BufferCounts b = mq ? mq->Buffer() : mq::BufferCounts{};
    return diagnostics::BufferState{static_cast<int64_t>(b.sent), static_cast<int64_t>(b.dropped)};
  });
}

RuntimeApp::~RuntimeApp() {
  // Stopped first, since the server works on counters_, whose callbacks read the link and the
  // transport.
  if (diagnostics_) diagnostics_->Stop();
  cli_->Stop();
  cleanup();
}

void RuntimeApp::cleanup() {
  // Later calls do nothing, so the destructor may run this after a shutdown that has already
  // released the transport.
  std::call_once(cleaned_, [this] {
    if (mq_.cleanup) mq_.cleanup();
  });
}

void RuntimeApp::StartDiagnostics() {
  const std::string address = diagnostics::JoinHostPort(diagnostics::ListenHost(Cfg.Pprof.Host), Cfg.Pprof.Port);
  logger::Infof("pprof启动: 地址={}", address);
  diagnostics_ = std::make_unique<diagnostics::Server>(&counters_, diagnostics::ServerOptions{.token = Cfg.Pprof.Token});
  // The callback has its own copy of the address, as it may run after this method has returned.
  base::Status st = diagnostics_->Start(Cfg.Pprof.Host, Cfg.Pprof.Port, [address](const base::Status& err) {
    logger::Errorf("pprof启动: 地址={}. {}", address, err);
  });
  if (!st.ok()) {
    logger::Errorf("pprof启动: 地址={}. {}", address, st);
    // Without a server the port reads 0 and the two setters below become no-ops.
    diagnostics_.reset();
  }
}

int RuntimeApp::DiagnosticsPort() const { return diagnostics_ ? diagnostics_->port() : 0; }

void RuntimeApp::SetDeviceList(diagnostics::DeviceListSource source) {
  if (diagnostics_) diagnostics_->SetDeviceList(std::move(source));
}

void RuntimeApp::SetFrameInspector(diagnostics::FrameInspector inspector) {
  if (diagnostics_) diagnostics_->SetFrameInspector(std::move(inspector));
}

std::string RuntimeApp::GetProjectId() { return Cfg.Project; }

base::Status RuntimeApp::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  base::Status st = cli_->WriteEvent(ctx, event);
  counters_.EventSent(st.ok());
  return st;
}

// Every outcome of the link's call is the manager's (or the link's) word on delivery, its checks of the
// event's ids included: the mapping never makes an event without them.
base::Status RuntimeApp::WriteEventAsync(const base::Context& ctx, const entity::Event& event, WriteDone* done) {
  // Captures `this` and `done` bare, so both must live until the outcome arrives. It is counted
  // before `done` hears of it; the status returned below is Ok regardless, and failures reach the
  // caller through `done` alone.
  cli_->WriteEventAsync(ctx, event, [this, done](base::Status st) {
    counters_.EventSent(st.ok());
    done->Done(st);
  });
  return base::Status::Ok();
}

base::Status RuntimeApp::RunLog(const base::Context& ctx, const entity::Log& log) {
  base::Status st = cli_->RunLog(ctx, log);
  counters_.CommandLogSent(st.ok());
  return st;
}

base::Status RuntimeApp::FindDevice(const base::Context& ctx, const std::string& table, const std::string& device,
                                    base::json::Value& target) {
  return cli_->FindDevice(ctx, table, device, target);
}

base::Status RuntimeApp::UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                         const std::map<std::string, entity::Any>& fields) {
  base::json::Value answer;  // the platform's answer is read (a malformed one fails) and dropped
  return cli_->UpdateTableData(ctx, table, id, fields, &answer);
}

base::Result<std::shared_ptr<RuntimeApp>> BuildApp() {
  if (Cfg.ServiceID.empty()) return base::Errorf("服务id不能为空");
  if (Cfg.Driver.ID.empty() || Cfg.Driver.Name.empty()) return base::Errorf("驱动id或name不能为空");
  // Both names must be set before InitLogger is given Cfg.Log. Project "p1", service "s1" and
  // driver "d1" give "p1-s1-d1".
  Cfg.Log.Syslog.ProjectId = Cfg.Project;
  Cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", Cfg.Project, Cfg.ServiceID, Cfg.Driver.ID);
  logger::InitLogger(Cfg.Log);
  logger::Debugf("配置: {}", FormatConfig(Cfg));
  base::Result<mq::Transport> transport = mq::NewMQ(Cfg.MQ);
  if (!transport) return base::Errorf("初始化消息队列错误,{}", transport.error().message());
  // Must follow InitLogger, because the constructor keeps the default logger of that moment in
  // log_.
  auto app = std::make_shared<RuntimeApp>(std::move(transport).value());
  if (Cfg.Pprof.Enable) app->StartDiagnostics();
  return app;
}

std::shared_ptr<RuntimeApp> NewApp() {
  base::Result<std::shared_ptr<RuntimeApp>> app = BuildApp();
  if (!app) {
    // Written straight to standard error because the identity checks fail before logging is set
    // up.
    std::fprintf(stderr, "%s\n", app.error().message().c_str());
    std::exit(2);
  }
  return std::move(app).value();
}

}  // namespace driver
