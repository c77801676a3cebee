// The runtime configuration record and its loading from flags, environment and the YAML file.
//
// `Cfg` is filled once by InitConfig at process start, before anything else reads it, and is read-only
// afterwards except `GroupID`, which start requests may replace while other threads read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/result.h"
#include "runtime/conn/mq/settings.h"
#include "runtime/conn/tls/config.h"
#include "runtime/driver/settings.h"
#include "runtime/logger/config.h"

namespace driver {

// A text that one thread may replace while others read it.
class AtomicText {
 public:
  AtomicText() : v_(std::make_shared<const std::string>()) {}
  AtomicText(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}  // NOLINT
  AtomicText(const AtomicText& o) : v_(o.v_.load()) {}
  AtomicText& operator=(const AtomicText& o) {
    v_.store(o.v_.load());
    return *this;
  }
  std::string Load() const { return *v_.load(); }
  void Store(std::string s) { v_.store(std::make_shared<const std::string>(std::move(s))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{0};
  int Retry = 0;
};

// The link to the platform's driver manager.
struct DriverGrpcConfig {
  std::string Host;
  int Port = 0;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
  int Limit = 0;  // MiB
  // Deadline of each unary call to the manager (events, command logs, table data); a caller's earlier
  // deadline wins. Starts at the key's default so a record filled field by field is never unbounded.
  std::chrono::nanoseconds CallTimeout{std::chrono::seconds(10)};
  tls::Config TLS;  // driverGrpc.tls.*
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;  // empty: 127.0.0.1
  std::string Port;
  std::string Token;  // when not empty, every request must carry it; a secret, never logged
};

struct Config {
  std::string ServiceID;
  AtomicText GroupID;
  std::string Project;
  DriverIdentity Driver;
  DriverGrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Settings MQ;
  PprofConfig Pprof;
  // At the process's stop: how long accepted mapping jobs and publishes may take to finish before they
  // are abandoned (server.shutdownTimeout).
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(5);
  // A device connection that has not completed one valid frame this long after it was accepted is closed
  // (server.firstFrameTimeout; 0: never).
  std::chrono::nanoseconds FirstFrameTimeout = std::chrono::seconds(60);
  // Device connections open at most (server.maxConnections; 0: the descriptor limit less what the
  // process's own links need).
  int64_t MaxConnections = 0;
  // A configured device heard from by no connection this long gets one offline warning, and one recovery
  // when heard again (server.offlineAfter; 0: off).
  std::chrono::nanoseconds OfflineAfter{0};
};

// The process-wide configuration.
extern Config Cfg;

// Registers the built-in default of every configuration key that has one.
void RegisterDefaults(Settings& s);

// Fills a Config from the keys `s` knows (a key only the environment names is not used). Durations
// are parsed, a text for a list is split at commas. Errors name the key:
// "'driverGrpc.port' cannot parse \"abc\" as int", "'driverGrpc.waitTime' time: invalid duration \"x\"".
base::Result<Config> FillConfig(const Settings& s);

// The outcome of loading: on failure the exit status (2: usage, 1: start-up error) and the text for
// standard error without its time prefix ("读取配置错误, ...").
struct LoadResult {
  int exit_status = 0;
  std::string error;
  Config config;
  std::shared_ptr<const Settings> settings;
};

// Runs the loading steps on `args` (the arguments after the program name) and `env`.
LoadResult LoadConfig(std::string_view program, const std::vector<std::string>& args, EnvLookup env);

// Reads the certificate, key and CA files of every TLS link the process will open (the manager link and
// the broker transport mq.type selects): the first that cannot be read or used, as tls::CheckFiles says.
base::Status CheckTLSFiles(const Config& c);

// Writes one line of the plain process logger to standard error: "YYYY/MM/DD HH:MM:SS <message>" in
// local time (the start-up lines: version, fatal loading errors).
void LogStartupLine(std::string_view message);

// Loads the configuration into Cfg; on failure writes the usage text or the fatal start-up line
// ("YYYY/MM/DD HH:MM:SS <message> <error>") to standard error and ends the process.
void InitConfig(int argc, char** argv);

// `server.port` of the loaded configuration (environment included); 0 when unset or not a port.
uint16_t ServerPort();

// TLS settings with every member named ("{Enable:false CAFile: CertFile: KeyFile: VerifyHostname:true}").
std::string FormatTLS(const tls::Config& t);

// The link settings with every member named ("{Host:driver Port:9224 Health:{RequestTime:10s Retry:3} ...}").
std::string FormatDriverGrpc(const DriverGrpcConfig& g);

// The record with every member named ("{ServiceID:s1 GroupID: ...}"), passwords masked.
std::string FormatConfig(const Config& c);

}  // namespace driver

template <>
struct fmt::formatter<driver::Config> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const driver::Config& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(driver::FormatConfig(c), ctx);
  }
};
