// Test helpers for the transports: broker addresses from the environment (set by scripts/brokers.sh),
// a recorder for the transports' log lines, condition waits, and a private mosquitto a test may stop
// and restart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/conn/mq/settings.h"
#include "runtime/conn/mq/transport.h"

namespace mq::testing {

inline constexpr auto kWait = std::chrono::seconds(60);
// The publish timeout transports get in tests that do not test it.
inline constexpr std::chrono::milliseconds kPublishTimeout = std::chrono::seconds(30);

// The variable's value; records a test failure naming the variable when it is unset (run the broker
// tests through `make test` or `make test-brokers`, which start the brokers and set these).
std::string RequireEnv(const char* name);

MQTTConfig SharedMQTTConfig();
RabbitMQConfig SharedRabbitConfig();

// A name no other test process uses: prefix, process id and a counter.
std::string UniqueName(std::string_view prefix);

// Polls `done` until it holds or `timeout` passes; true when it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait);

class LogRecorder {
 public:
  LogSink Sink();
  // Waits until at least `n` lines contain `text`.
  bool WaitForLines(std::string_view text, size_t n, std::chrono::milliseconds timeout = kWait);
  size_t Count(std::string_view text);
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A mosquitto of this test alone on a free loopback port, anonymous access, with persistence so a
// subscriber's session survives a restart. Stopped by PID in the destructor.
class PrivateMosquitto {
 public:
  PrivateMosquitto();
  ~PrivateMosquitto();
  bool Start();  // starts (again, on the same port) and waits until it accepts connections
  void Stop();   // graceful stop; returns once the process has exited
  int port() const { return port_; }
  std::string Log() const;  // what the broker wrote, for failure messages

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free loopback TCP port below 32768.
int FreeLowPort();

// A TCP relay on a loopback port (chosen by the system) to a broker. Stall() stops relaying in both
// directions while the connections stay open: a broker that hangs without closing anything.
class StallingProxy {
 public:
  StallingProxy(std::string host, int port);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;
  int port() const { return port_; }
  void Stall();

 private:
  void Accept();
  void Relay(int from, int to);

  const std::string host_;
  const int target_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace mq::testing
