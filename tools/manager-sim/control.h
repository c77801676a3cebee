// The manager's HTTP control surface: lets an operator send requests to the driver through the open
// streams and change the health answer, on a local port.
//
//   POST /start                      body: instance JSON (empty: the configured instance)
//   POST /run?table=T&device=D&serialNo=S        body: the command document
//   POST /write-tag?table=T&device=D&serialNo=S  body: the command document
//   POST /batch-run?table=T&devices=D1,D2&serialNo=S  body: the command document
//   POST /debug                      body: the debug data
//   POST /http-proxy?type=T          body: the data; header X-Proxy-Headers: the headers JSON
//   GET  /schema
//   PUT  /health/{SERVING|NOT_SERVING|SERVICE_UNKNOWN|UNKNOWN}
//   GET  /status                     open streams, health, health checks answered
//
// A request to the driver waits for its reply and answers 200 with the reply document (the driver's
// GrpcResult JSON) and the request id in X-Request-Id; 400 for a bad query, 503 when the stream is not
// open (or closed before the reply), 504 when no reply came within the reply timeout. Error bodies are
// {"error":"<text>"}.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/result.h"
#include "tools/manager-sim/manager.h"

namespace managersim {

struct ControlOptions {
  std::string listen = "127.0.0.1:9225";  // host:port; port 0 picks a free one
  std::chrono::milliseconds replyTimeout{30000};
  std::string instance;  // what POST /start with an empty body sends; empty: such a request gets 400
};

class Control {
 public:
  // Listens on options.listen and serves requests on threads of its own until Stop. `manager` must
  // outlive the Control. Error: "control: cannot listen on <listen>" (or SplitHostPort's error).
  static base::Result<std::unique_ptr<Control>> Start(Manager& manager, ControlOptions options);
  ~Control();  // Stop()
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Stops listening and joins every thread once the requests in progress are answered. A request
  // waiting for the driver holds this up to the reply timeout; shutting the manager down first ends
  // such waits at once. Idempotent.
  void Stop();
  int port() const;

  struct Impl;

 private:
  explicit Control(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" (an IPv6 host in brackets, "[::1]:9225", is returned without them). Error:
// "bad address \"<text>\": want HOST:PORT".
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view text);
// True for "localhost", 127.0.0.0/8 and ::1: hosts only this machine reaches.
bool IsLoopbackHost(std::string_view host);

}  // namespace managersim
