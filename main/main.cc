// The driver program: loads the configuration, builds the runtime object and the fire-protection
// driver, and serves until SIGTERM or SIGINT. Wiring only.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "internal/service/driver.h"
#include "internal/service/event_loop.h"
#include "internal/service/server.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"
#include "runtime/driver/diagnostics/profiles.h"

#ifndef GBT_VERSION
#define GBT_VERSION "dev"
#endif

int main(int argc, char** argv) {
  diagnostics::EnableHeapSampling();  // /debug/pprof/heap has data without TCMALLOC_SAMPLE_PARAMETER
  // With TZ unset the C library re-reads the zone file on every local-time conversion; naming the host's
  // zone file once keeps the same zone without that cost.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
  ::tzset();
  // A shell starts background jobs with SIGINT ignored; an ignored signal may never reach sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  driver::BlockStopSignals();  // before any thread starts: the stop signals reach only Start
  driver::InitConfig(argc, argv);
  driver::LogStartupLine(std::string("版本:  ") + GBT_VERSION);
  const uint16_t port = driver::ServerPort();
  std::shared_ptr<driver::RuntimeApp> app = driver::NewApp();
  service::EventLoop& loop = service::DefaultEventLoop();
  loop.setMetrics(&app->metrics());  // before any device connects
  app->SetDeviceLinkStop({.stopReading = [&loop] { loop.stopReading(); },
                          .drain = [&loop](std::chrono::steady_clock::time_point deadline) {
                            return loop.drain(deadline);
                          }});
  std::shared_ptr<service::FireFightingDriver> fireDriver = service::NewDriver(port);
  // The diagnostics server's device list: the connections of the driver's server, once a start made it.
  app->SetDeviceList([fireDriver] {
    diagnostics::DeviceList out;
    if (std::shared_ptr<service::TcpServer> server = fireDriver->server()) {
      service::DeviceList list = server->deviceList();
      out.json = service::DeviceListJSON(list.rows);
      out.configured = static_cast<int64_t>(list.configured);
      out.configuredNotConnected = static_cast<int64_t>(list.configuredNotConnected);
    }
    return out;
  });
  // The frame inspector: captures of the driver's server, once a start made it (else the address is unheard).
  auto inspect = [fireDriver](auto ask) {
    std::shared_ptr<service::TcpServer> server = fireDriver->server();
    if (!server) return diagnostics::InspectAnswer{diagnostics::InspectOutcome::kNotHeard, {}};
    service::CaptureReply r = ask(*server);
    using O = service::CaptureReply::Outcome;
    using D = diagnostics::InspectOutcome;
    const D outcome = r.outcome == O::kOk          ? D::kOk
                      : r.outcome == O::kNotHeard  ? D::kNotHeard
                      : r.outcome == O::kNoCapture ? D::kNoCapture
                                                   : D::kTooMany;
    return diagnostics::InspectAnswer{outcome, std::move(r.json)};
  };
  app->SetFrameInspector({
      .capture = [inspect](const std::string& address, std::chrono::minutes minutes) {
        return inspect([&](service::TcpServer& s) { return s.captureDevice(address, minutes); });
      },
      .frames = [inspect](const std::string& address) {
        return inspect([&](service::TcpServer& s) { return s.capturedFrames(address); });
      },
  });
  app->Start(fireDriver);
}
