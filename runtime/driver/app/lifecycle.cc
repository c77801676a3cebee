// Start and the stop signals.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"
#include "runtime/logger/logger.h"

namespace driver {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal's name as operators know it from the console.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "unknown";
  }
}

// While alive, a second SIGINT calls `on_interrupt` (the console habit: interrupt again to end a slow
// shutdown at once).
class SecondInterrupt {
 public:
  explicit SecondInterrupt(std::function<void()> on_interrupt)
      : thread_([this, on_interrupt = std::move(on_interrupt)] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          const timespec tick{0, 50'000'000};
          while (!done_.load()) {
            if (sigtimedwait(&set, nullptr, &tick) == SIGINT) {
              on_interrupt();
              return;
            }
          }
        }) {}
  ~SecondInterrupt() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RuntimeApp::Lifecycle(std::shared_ptr<Driver> driver, LifecycleOptions options) {
  BlockStopSignals();
  cli_->Start(this, driver);
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (!options.on_second_interrupt) {
    options.on_second_interrupt = [] {
      logger::Default().Flush();
      std::_Exit(130);
    };
  }
  SecondInterrupt second(options.on_second_interrupt);
  // Devices first, so nothing new is confirmed; then what was accepted is delivered before the link and
  // the transport go.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(Cfg.ShutdownTimeout);
  if (deviceLinkStop_.stopReading) deviceLinkStop_.stopReading();
  if (base::Status st = driver->Stop(base::Context(), *this); !st.ok()) logger::Warnf("驱动停止: {}", st);
  if (deviceLinkStop_.drain) {
    logger::Infof("关闭服务: 停止接收设备数据, 未送达即放弃的数据包={}", deviceLinkStop_.drain(deadline));
  }
  cli_->Stop();
  cleanup();
  logger::Debugf("关闭服务: 信号={}", SignalName(sig));
  return sig;
}

void RuntimeApp::Start(std::shared_ptr<Driver> driver) {
  Lifecycle(std::move(driver));
  // Like the threads still running (device link, request handlers), static objects are left as they
  // are: running their destructors under live threads could crash the exit. Log lines are written
  // whole; the loggers' batches and the standard streams are written out here.
  logger::Default().Flush();
  logger::FlushStandardSinks();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace driver
