// Test helpers for the transports: broker addresses from the environment (set by scripts/brokers.sh),
// a recorder for the transports' log lines, condition waits, and a private mosquitto a test may stop
// and restart.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// The shared RabbitMQ node (scripts/brokers.sh), stopped and started in place with rabbitmqctl's stop_app
// and start_app through GBT_TEST_AMQP_CTL: the Erlang node keeps running, so the broker is back in seconds,
// and durable exchanges and queues keep their persistent messages. Only for tests that run alone (the
// broker is shared). The destructor starts it again if it was left stopped, so later tests find it serving.
class SharedRabbitRestart {
 public:
  SharedRabbitRestart() = default;
  ~SharedRabbitRestart();
  SharedRabbitRestart(const SharedRabbitRestart&) = delete;
  SharedRabbitRestart& operator=(const SharedRabbitRestart&) = delete;
  bool Stop();   // returns once the broker has stopped: its connections closed, its listener shut
  bool Start();  // returns once it serves again

 private:
  bool stopped_ = false;
};

// A free loopback TCP port below 32768.
int FreeLowPort();

// A TCP relay on a loopback port (chosen by the system) to a broker. Stall() stops relaying in both
// directions while the connections stay open: a broker that hangs without closing anything. Cut()
// closes every connection relayed so far and each new one as soon as it is accepted, until Restore():
// a broker that drops its clients and refuses new ones.
class StallingProxy {
 public:
  StallingProxy(std::string host, int port);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;
  int port() const { return port_; }
  void Stall();
  void Cut();
  void Restore();
  // Connections accepted since the proxy was made, those closed by Cut() included.
  int accepted();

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
  bool cut_ = false;
  int accepted_ = 0;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The outcomes of many asynchronous publishes, one completion per publish, so a completion told twice
// (or never) is seen. Completions are handed out with Next() and stay valid as long as the recorder.
class Outcomes {
 public:
  Completion* Next();
  // Waits until every completion handed out was told at least once.
  bool WaitAll(std::chrono::milliseconds timeout = kWait);
  size_t size();
  // Completions told more than once (must be 0), and how many of those told once were ok, ok only
  // buffered, or failed with each message.
  size_t toldTwice();
  size_t ok();
  size_t buffered();
  std::vector<std::string> errors();
  // What each completion was told first, in the order they were handed out: "ok", "buffered" (ok, only
  // kept in the offline buffer) or the error message; "" for one not told yet.
  std::vector<std::string> Each();

 private:
  struct One final : Completion {
    explicit One(Outcomes& o) : owner(o) {}
    void Done(PublishResult r) noexcept override;
    Outcomes& owner;
    int calls = 0;  // under owner.mu_
    PublishResult result;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<One> all_;
  size_t told_ = 0;
};

}  // namespace mq::testing
