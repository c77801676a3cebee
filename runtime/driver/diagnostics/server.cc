/*
 * Answers HTTP requests for profiles, thread dumps, metrics, the device list and frame captures.
 * Start checks the port, registers the handlers through routes, binds, and leaves the serving loop
 * to ServeInBackground; with a token set, a check runs ahead of the routing. Handlers run on
 * httplib's threads, so the device source and the inspector, which may be replaced while serving,
 * sit in atomic shared pointers, and a mutex lets one CPU profile run at a time. Stop sets a flag
 * that wakes a waiting profile, then ends the loop and joins its thread.
 */
#include "runtime/driver/diagnostics/server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "pkg/base/ascii.h"
#include "runtime/driver/diagnostics/devices.h"
#include "runtime/driver/diagnostics/inspector.h"
#include "runtime/driver/diagnostics/profiles.h"
#include "runtime/driver/diagnostics/serve.h"

namespace diagnostics {
namespace {

constexpr std::chrono::seconds kDefaultProfileSeconds{30};
constexpr const char* kLoopback = "127.0.0.1";

// Whether `given` equals `want`, in a time that depends only on the length of `want`: a caller timing the
// answers learns nothing about how much of a guess was right.
bool ConstantTimeEqual(std::string_view given, std::string_view want) {
  // The length check has to enter here: with given "abcd" and want "abc" the loop sees three equal
  // characters, and only this 1 makes the result false.
  unsigned char diff = given.size() == want.size() ? 0 : 1;
  for (size_t i = 0; i < want.size(); ++i) {
    // Past the end of `given` a NUL is compared, so the loop still makes want.size() rounds and
    // reads nothing out of bounds.
    const char g = i < given.size() ? given[i] : '\0';
    // OR keeps earlier differences: 'a' ^ 'c' is 2, and later equal characters add 0 without
    // clearing it.
    diff |= static_cast<unsigned char>(g ^ want[i]);
  }
  return diff == 0;
}

// Whether the request carries `token`: as "Authorization: Bearer <token>" (the scheme in any letter case),
// or, for a GET, as the query parameter token (a page opened in a browser, or a pprof tool given a URL).
bool Authorized(const httplib::Request& req, const std::string& token) {
  // In upper case because the header's start is upper-cased before the comparison. The space
  // belongs to it, so what follows these 7 characters is the token alone.
  constexpr std::string_view kScheme = "BEARER ";
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() >= kScheme.size() && base::ToUpperASCII(std::string_view(auth).substr(0, kScheme.size())) == kScheme &&
      ConstantTimeEqual(std::string_view(auth).substr(kScheme.size()), token)) {
    return true;
  }
  // Also reached when a header was sent but did not match, so a GET may still pass by its query
  // parameter.
  return req.method == "GET" && req.has_param("token") && ConstantTimeEqual(req.get_param_value("token"), token);
}

constexpr const char* kIndex = R"(<html><head><title>/debug/pprof/</title></head><body>
<p>Profiles and dumps of this process:</p>
<ul>
<li><a href="profile?seconds=30">profile</a>: CPU profile over ?seconds=N (default 30, at most 60)</li>
<li><a href="heap">heap</a>: a sample of the live heap, one sample per 512 KiB allocated; the process
started with TCMALLOC_SAMPLE_PARAMETER set samples at that period instead (0: off)</li>
<li><a href="threads">threads</a> (also <a href="goroutine?debug=1">goroutine?debug=1</a>): every thread's name and state</li>
<li><a href="cmdline">cmdline</a>: the program's arguments, NUL-separated</li>
<li><a href="/metrics">/metrics</a>: counters in the Prometheus text format</li>
<li><a href="/">/</a>: the device page; <a href="/devices">/devices</a>: the device list as JSON</li>
</ul>
<p>Read a profile with: google-pprof --text PROGRAM http://HOST:PORT/debug/pprof/profile?seconds=10</p>
</body></html>
)";

void Text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// The frame inspector's routes under /devices/: the request read by ParseInspectRequest, answered by
// `inspector` (404 when the program set none).
void Inspect(const FrameInspector* inspector, const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string> minutes;
  // Collects every value instead of the first, so that the parser can refuse minutes=5&minutes=6.
  for (auto [it, end] = req.params.equal_range("minutes"); it != end; ++it) minutes.push_back(it->second);
  auto parsed = ParseInspectRequest(req.method, req.path, minutes);
  if (const auto* refused = std::get_if<InspectRefusal>(&parsed)) {
    // A 405 reply has to name the methods that work. The Get route also serves HEAD, hence both
    // for frames; a GET on .../capture is told POST.
    if (refused->status == 405) res.set_header("Allow", req.path.ends_with("/capture") ? "POST" : "GET, HEAD");
    Text(res, refused->status, refused->text);
    return;
  }
  // A reference into `parsed`, which must stay alive until the reply is written.
  const InspectRequest& r = std::get<InspectRequest>(parsed);
  // Comes after the parsing, so a malformed request gets its 400 or 405 even when no inspector is
  // set. Both functions are checked because calling an empty std::function throws.
  if (inspector == nullptr || !inspector->capture || !inspector->frames) {
    Text(res, 404, "no frame inspector in this program\n");
    return;
  }
  const bool capture = r.kind == InspectRequest::Kind::kCapture;
  InspectAnswer a = capture ? inspector->capture(r.address, r.minutes) : inspector->frames(r.address);
  switch (a.outcome) {
    // Sets no status: httplib sends 200 when a handler leaves it unset.
    case InspectOutcome::kOk:
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(a.json), "application/json");
      return;
    case InspectOutcome::kNotHeard:
      Text(res, 404, fmt::format("unknown address {}: no open connection has heard it\n", r.address));
      return;
    case InspectOutcome::kNoCapture:
      Text(res, 404, fmt::format("no capture of {}: start one with POST /devices/{}/capture\n", r.address, r.address));
      return;
    case InspectOutcome::kTooMany:
      Text(res, 409, "too many devices are being captured at once: wait until a capture ends\n");
      return;
  }
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 address: "::1" and "6060" give "[::1]:6060". Pass the host without
  // brackets, since one that has them contains a colon too and would get a second pair.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string ListenHost(const std::string& host) { return host.empty() ? kLoopback : host; }

Server::Server(const Counters* counters, ServerOptions options)
    : counters_(counters), options_(std::move(options)), http_(std::make_unique<httplib::Server>()) {}

// The handlers capture `this`, so the serving thread must be joined before the members go;
// destroying a joinable std::thread would also end the program.
Server::~Server() { Stop(); }

void Server::routes() {
  http_->set_payload_max_length(kMaxRequestBody);
  if (!options_.token.empty()) {
    // Before any handler and before a body is read.
    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Unhandled lets httplib go on to the routes. Handled sends the 401 as it stands, so without
      // the token an unknown path gets 401 as well, not 404.
      if (Authorized(req, options_.token)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content("unauthorized\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  http_->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  http_->Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
    std::chrono::seconds duration = kDefaultProfileSeconds;
    if (req.has_param("seconds")) {
      std::string text = req.get_param_value("seconds");
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be a number: "10s" stops at the 's' and is refused, as is an empty
      // value. A number beyond int64_t fails too, while 86400 parses and is cut to 60 below.
      if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
        res.status = 400;
        res.set_content("bad seconds: " + text + "\n", "text/plain; charset=utf-8");
        return;
      }
      duration = std::chrono::seconds(std::min<int64_t>(n, kMaxProfileSeconds));
    }
    // Tries the lock instead of waiting, so a second request is answered at once. The lock is held
    // until the handler returns.
    std::unique_lock<std::mutex> one(profile_mu_, std::try_to_lock);
    if (!one.owns_lock()) {
      res.status = 409;
      res.set_content("cpu profiling already in use\n", "text/plain; charset=utf-8");
      return;
    }
    base::Result<std::string> profile = options_.cpuProfile(duration, [this](std::chrono::seconds d) {
      std::unique_lock<std::mutex> lock(wait_mu_);
      // The predicate covers spurious wake-ups, and a stop that came before the wait began: then
      // it returns at once.
      wait_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
    });
    if (!profile) {
      // 501 says that this build has no profiler, 500 that a profiler it does have failed.
      res.status = ProfilingAvailable() ? 500 : 501;
      res.set_content(profile.error().message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::move(profile).value(), "application/octet-stream");
  });
  http_->Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    base::Result<std::string> profile = HeapProfile();
    if (!profile) {
      res.status = 501;
      res.set_content(profile.error().message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(std::move(profile).value(), "application/octet-stream");
  });
  http_->Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Cmdline(), "text/plain; charset=utf-8");
  });
  // One handler for both paths. The query string takes no part in routing, so ?debug=1 changes
  // nothing.
  auto threads = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadDump(), "text/plain; charset=utf-8");
  };
  http_->Get("/debug/pprof/threads", threads);
  http_->Get("/debug/pprof/goroutine", threads);
  http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(DevicesPage()), "text/html; charset=utf-8");
  });
  http_->Get("/devices", [this](const httplib::Request&, httplib::Response& res) {
    // The local shared_ptr keeps the source alive during the call even if SetDeviceList replaces
    // it meanwhile. It is null until a source is set, and the function inside may itself be empty.
    const std::shared_ptr<const DeviceListSource> source = devices_.load();
    if (!source || !*source) {
      res.status = 404;
      res.set_content("no device list in this program\n", "text/plain; charset=utf-8");
      return;
    }
    DeviceList list = (*source)();
    res.set_header("Cache-Control", "no-store");
    res.set_header(kConfiguredHeader, std::to_string(list.configured));
    res.set_header(kNotConnectedHeader, std::to_string(list.configuredNotConnected));
    res.set_content(std::move(list.json), "application/json");
  });
  // Every method reaches the inspector's parser, so a wrong one gets 405 with a line saying which to use.
  auto inspect = [this](const httplib::Request& req, httplib::Response& res) {
    const std::shared_ptr<const FrameInspector> inspector = inspector_.load();
    Inspect(inspector.get(), req, res);
  };
  // Needs at least one character after the slash, so /devices stays with the list handler above.
  constexpr const char* kInspectPaths = R"(/devices/.+)";
  http_->Get(kInspectPaths, inspect);
  http_->Post(kInspectPaths, inspect);
  http_->Put(kInspectPaths, inspect);
  http_->Patch(kInspectPaths, inspect);
  http_->Delete(kInspectPaths, inspect);
  http_->Options(kInspectPaths, inspect);
  if (counters_) {
    http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(counters_->Render(), "text/plain; version=0.0.4; charset=utf-8");
    });
  }
}

base::Status Server::Start(const std::string& configured_host, const std::string& port,
                           std::function<void(const base::Status&)> on_error) {
  const std::string host = ListenHost(configured_host);
  // Holds the port as asked for, so with port "0" messages show 0, not the port that was bound.
  const std::string address = JoinHostPort(host, port);
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Refuses an empty port, "80x" and "65536"; "-1" parses and fails the range check.
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return base::Errorf("listen tcp {}: invalid port", address);
  }
  // Handlers go in before the bind, so no connection can arrive ahead of them or of the token
  // check.
  routes();
  // Address reuse only for a quick restart; never a port shared with another listener.
  http_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // httplib reports just that binding failed, so errno supplies the reason. Without the reset an
  // older error could be shown; if it stays 0, the text is "bind failed".
  errno = 0;
  if (p == 0) {
    p = http_->bind_to_any_port(host);
    if (p < 0) return base::Errorf("listen tcp {}: {}", address, errno ? std::strerror(errno) : "bind failed");
  } else if (!http_->bind_to_port(host, p)) {
    return base::Errorf("listen tcp {}: {}", address, errno ? std::strerror(errno) : "bind failed");
  }
  port_ = p;
  thread_ = ServeInBackground(*http_, [this, address, on_error = std::move(on_error)](bool served) {
    // After Stop the end of the loop is expected and not reported. on_error runs on the thread
    // that Stop joins, so it must not call Stop or destroy the server.
    if (!served && !stopping_.load() && on_error) on_error(base::Errorf("serve {}: stopped", address));
  });
  return base::Status::Ok();
}

// Swaps in a new object instead of changing the old one, so a request in progress finishes with
// the source it loaded.
void Server::SetDeviceList(DeviceListSource source) {
  devices_.store(std::make_shared<const DeviceListSource>(std::move(source)));
}

void Server::SetFrameInspector(FrameInspector inspector) {
  inspector_.store(std::make_shared<const FrameInspector>(std::move(inspector)));
}

void Server::Stop() {
  {
    // The flag is set under the mutex of the profile's wait. Otherwise it could change between the
    // predicate's check and the sleep, and the notification would be lost.
    std::lock_guard<std::mutex> lock(wait_mu_);
    stopping_.store(true);
  }
  wait_cv_.notify_all();
  // False when Start was not called or failed, and after an earlier Stop, which makes a repeated
  // call harmless. The profile was woken above, because the join waits for its handler to finish.
  if (thread_.joinable()) {
    http_->stop();
    thread_.join();
  }
}

}  // namespace diagnostics
