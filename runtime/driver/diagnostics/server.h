// Server: the process's diagnostics over HTTP. Under /debug/pprof/ it serves profiles that pprof tools
// read (CPU and heap profiles from gperftools, the command line, a dump of every thread); /metrics
// gives the Counters in the Prometheus text format; /devices the device list of the source the program
// sets (SetDeviceList), and / the operator's page over it. Meant for operators only: without a host it binds
// loopback, and with a token every request must carry it ("Authorization: Bearer <token>", or for a GET
// the query parameter token=<token>, which a page opened in a browser can be given), else 401. A CPU
// profile lasts at most 60 s and runs one at a time (409 for a second one); a request body may hold at
// most 4 KiB (413 beyond).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/result.h"
#include "pkg/base/status.h"
#include "runtime/driver/diagnostics/counters.h"
#include "runtime/driver/diagnostics/devices.h"
#include "runtime/driver/diagnostics/inspector.h"
#include "runtime/driver/diagnostics/profiles.h"

namespace httplib {
class Server;
}

namespace diagnostics {

// "host:port", with a host that contains ':' (IPv6) in square brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

// The host the server binds: `host`, or 127.0.0.1 when it is empty, so that diagnostics are never
// reachable from other machines unless a host is named.
std::string ListenHost(const std::string& host);

// The longest CPU profile, in seconds; a longer one asked for is cut to it.
inline constexpr int kMaxProfileSeconds = 60;
// The largest request body taken, in bytes (the server's requests carry none).
inline constexpr size_t kMaxRequestBody = 4096;

// Whether CPU and heap profiles are built into this program (off under the sanitizers).
bool ProfilingAvailable();

struct ServerOptions {
  // When not empty, required of every request.
  std::string token;
  // Takes a CPU profile (CpuProfile; tests give their own).
  std::function<base::Result<std::string>(std::chrono::seconds, const std::function<void(std::chrono::seconds)>&)>
      cpuProfile = CpuProfile;
};

class Server {
 public:
  // `counters` (may be null: /metrics answers 404) must outlive the server.
  explicit Server(const Counters* counters, ServerOptions options = {});
  // Stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (an empty host: 127.0.0.1; port "0": any free port) and serves on a thread of its
  // own; returns once bound.
  // Error "listen tcp ADDRESS: REASON" when it cannot bind. `on_error` is called (on the server's
  // thread) if serving later stops with an error. Called once.
  base::Status Start(const std::string& host, const std::string& port,
                     std::function<void(const base::Status&)> on_error = {});
  // Where GET /devices reads the device list (404 until set); may be set before or after Start.
  // Thread-safe.
  void SetDeviceList(DeviceListSource source);
  // What answers the frame inspector's POST /devices/{address}/capture and GET /devices/{address}/frames
  // (404 until set); may be set before or after Start. Thread-safe.
  void SetFrameInspector(FrameInspector inspector);
  // The bound port (0 before Start).
  int port() const { return port_; }
  // Ends a CPU profile in progress, stops serving and joins the thread. Idempotent.
  void Stop();

 private:
  void routes();

  const Counters* counters_;
  std::atomic<std::shared_ptr<const DeviceListSource>> devices_;
  std::atomic<std::shared_ptr<const FrameInspector>> inspector_;
  const ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // A CPU profile runs alone; Stop wakes it early.
  std::mutex profile_mu_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
};

}  // namespace diagnostics
