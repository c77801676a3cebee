// Server: the process's diagnostics over HTTP. Under /debug/pprof/ it serves profiles that pprof tools
// read (CPU and heap profiles from gperftools, the command line, a dump of every thread); /metrics
// gives the Counters in the Prometheus text format. Meant for an operator's network only: it has no
// login, so bind it to an address only operators can reach.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/result.h"
#include "pkg/base/status.h"
#include "runtime/driver/diagnostics/counters.h"

namespace httplib {
class Server;
}

namespace diagnostics {

// "host:port", with a host that contains ':' (IPv6) in square brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Whether CPU and heap profiles are built into this program (off under the sanitizers).
bool ProfilingAvailable();

class Server {
 public:
  // `counters` (may be null: /metrics answers 404) must outlive the server.
  explicit Server(const Counters* counters);
  // Stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port "0": any free port) and serves on a thread of its own; returns once bound.
  // Error "listen tcp ADDRESS: REASON" when it cannot bind. `on_error` is called (on the server's
  // thread) if serving later stops with an error. Called once.
  base::Status Start(const std::string& host, const std::string& port,
                     std::function<void(const base::Status&)> on_error = {});
  // The bound port (0 before Start).
  int port() const { return port_; }
  // Ends a CPU profile in progress, stops serving and joins the thread. Idempotent.
  void Stop();

 private:
  void routes();

  const Counters* counters_;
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
