// Serving an httplib server on a thread of its own, shared by every HTTP server of the project (the
// diagnostics server, manager-sim's control port). Header-only: its users already link cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace diagnostics {

// Runs the serving loop of `server` (bound already) on a new thread and returns that thread once the loop
// runs, or once it has ended without running (a failure): httplib offers no readiness signal, and a
// stop() that comes before the loop has marked itself running is lost. `on_return` (optional) is called
// on that thread with the loop's result when the loop returns.
inline std::thread ServeInBackground(httplib::Server& server, std::function<void(bool served)> on_return = {}) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, returned, on_return = std::move(on_return)] {
    bool served = server.listen_after_bind();
    returned->store(true);
    if (on_return) on_return(served);
  });
  while (!server.is_running() && !returned->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace diagnostics
