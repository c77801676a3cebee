/*
 * Turns HTTP requests into calls on the manager's driver streams and turns the outcomes back into
 * status codes with JSON bodies. Start parses the address, registers the routes and binds the port
 * before the listener thread begins, so no request meets a half-built server. Handlers that reach
 * the driver check the query first, fill a Request and pass it to Forward, which blocks until the
 * manager returns a reply or an error. Handlers keep nothing between requests; what they share is
 * the manager and the constant options. Stop shuts the server down and joins the listener once,
 * however often it is called.
 */
#include "tools/manager-sim/control.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <map>
#include <thread>
#include <vector>

#include <httplib.h>

#include "pkg/base/exception_text.h"
#include "pkg/base/json_writer.h"
#include "runtime/driver/diagnostics/serve.h"

namespace managersim {
namespace {

constexpr size_t kMaxBodyBytes = 100 * 1024 * 1024;  // the largest message the manager sends

// Returns void so that a handler can report and leave in one statement, "return Fail(...)".
void Fail(httplib::Response& res, int status, std::string_view text) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  res.status = status;
  res.set_content(w.Take(), "application/json");
}

// A closed stream and a cancelled wait share 503, since in both the driver could not be reached to
// the end. Codes not listed become 500.
int HttpStatusOf(const base::Status& st) {
  switch (st.code()) {
    case base::Code::kInvalidArgument: return 400;
    case base::Code::kUnavailable:
    case base::Code::kCanceled: return 503;
    case base::Code::kDeadlineExceeded: return 504;
    default: return 500;
  }
}

// The query parameters of `req`, each at most once and all of them among `allowed`; those in
// `required` must be present and not empty. Errors (kInvalidArgument) name the parameter.
base::Result<std::map<std::string, std::string>> ReadQuery(const httplib::Request& req,
                                                          std::initializer_list<std::string_view> allowed,
                                                          std::initializer_list<std::string_view> required) {
  // Only the URL's query counts: httplib also files the fields of a form-encoded body under params, and
  // curl -d sends any body that way.
  httplib::Params query;
  // target is the request line's path with its query still attached. parse_query_text sits in
  // httplib's internal detail namespace, so check this call when httplib is upgraded.
  if (size_t mark = req.target.find('?'); mark != std::string::npos) {
    httplib::detail::parse_query_text(req.target.substr(mark + 1), query);
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : query) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "unknown query parameter \"{}\"", key);
    }
    // Params is a multimap, so "device=d1&device=d2" arrives as two entries and the second emplace
    // fails.
    if (!out.emplace(key, value).second) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "query parameter \"{}\" given twice", key);
    }
  }
  // Runs after the loop above, so a misspelt name is reported as unknown before the parameter it
  // was meant to be is reported as missing.
  for (std::string_view key : required) {
    auto it = out.find(std::string(key));
    if (it == out.end() || it->second.empty()) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "query parameter \"{}\" is required", key);
    }
  }
  return out;
}

// "D1,D2" as its items; error when one is empty.
base::Result<std::vector<std::string>> SplitDevices(const std::string& text) {
  // "d1,,d2" gives "d1", then finds the next comma right at start 3, which makes an empty item and
  // an error. An empty text and a trailing comma fail the same way, so a returned list has at
  // least one id.
  std::vector<std::string> ids;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string id = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (id.empty()) {
      return base::ErrorfCode(base::Code::kInvalidArgument, "empty device id in \"devices\": \"{}\"", text);
    }
    ids.push_back(std::move(id));
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

}  // namespace

struct Control::Impl {
  Impl(Manager& m, ControlOptions o) : manager(m), options(std::move(o)) {}

  // Sends `r` on `s`, waits for the reply and writes it (or the failure) into `res`.
  void Forward(Stream s, const Request& r, httplib::Response& res) {
    // Blocks this server thread until the reply, a failure or the timeout.
    auto reply = manager.Call(s, r, options.replyTimeout);
    if (!reply) return Fail(res, HttpStatusOf(reply.error()), reply.error().message());
    // 200 says only that a reply came. The driver's own result code is inside the body, which is
    // passed on unchanged.
    res.status = 200;
    res.set_header("X-Request-Id", reply->request);
    res.set_content(reply->body, "application/json");
  }

  // POST /run and /write-tag: one device.
  void DeviceCommand(Stream s, const httplib::Request& req, httplib::Response& res) {
    auto q = ReadQuery(req, {"table", "device", "serialNo"}, {"device"});
    if (!q) return Fail(res, 400, q.error().message());
    Request r;
    // operator[] on the parsed map yields an empty string for an optional parameter that was not
    // given, so "/run?device=d2" sends an empty table and serial number.
    r.tableId = (*q)["table"];
    r.id = (*q)["device"];
    r.serialNo = (*q)["serialNo"];
    r.command = req.body;
    Forward(s, r, res);
  }

  void BatchRun(const httplib::Request& req, httplib::Response& res) {
    auto q = ReadQuery(req, {"table", "devices", "serialNo"}, {"devices"});
    if (!q) return Fail(res, 400, q.error().message());
    // ReadQuery has only made sure the list is not empty as a whole; the single ids are checked
    // here, before anything is sent.
    auto ids = SplitDevices((*q)["devices"]);
    if (!ids) return Fail(res, 400, ids.error().message());
    Request r;
    r.tableId = (*q)["table"];
    r.ids = std::move(*ids);
    r.serialNo = (*q)["serialNo"];
    r.command = req.body;
    Forward(Stream::kBatchRun, r, res);
  }

  void StartDriver(const httplib::Request& req, httplib::Response& res) {
    // Empty lists mean that no query parameter is accepted, so a stray one gets 400 instead of
    // being ignored.
    if (auto q = ReadQuery(req, {}, {}); !q) return Fail(res, 400, q.error().message());
    Request r;
    // A body replaces the configured instance completely; the two are not merged.
    r.config = req.body.empty() ? options.instance : req.body;
    if (r.config.empty()) return Fail(res, 400, "no instance: give one in the body or start with --instance");
    Forward(Stream::kStart, r, res);
  }

  void Debug(const httplib::Request& req, httplib::Response& res) {
    if (auto q = ReadQuery(req, {}, {}); !q) return Fail(res, 400, q.error().message());
    Request r;
    r.data = req.body;
    Forward(Stream::kDebug, r, res);
  }

  void HttpProxy(const httplib::Request& req, httplib::Response& res) {
    auto q = ReadQuery(req, {"type"}, {});
    if (!q) return Fail(res, 400, q.error().message());
    Request r;
    // Both type and the header are optional and reach the driver as empty strings when absent.
    r.type = (*q)["type"];
    r.headers = req.get_header_value("X-Proxy-Headers");
    r.data = req.body;
    Forward(Stream::kHttpProxy, r, res);
  }

  void Schema(const httplib::Request& req, httplib::Response& res) {
    if (auto q = ReadQuery(req, {}, {}); !q) return Fail(res, 400, q.error().message());
    Forward(Stream::kSchema, Request{}, res);
  }

  void SetHealth(const httplib::Request& req, httplib::Response& res) {
    // The route's pattern also matches an empty name, so "/health/" arrives here and goes through
    // ParseHealth rather than ending as an unknown path.
    std::string name = req.matches[1];
    auto h = ParseHealth(name);
    if (!h) {
      return Fail(res, 400, "unknown health status \"" + name +
                                "\": want SERVING, NOT_SERVING, SERVICE_UNKNOWN or UNKNOWN");
    }
    manager.SetHealth(*h);
    base::json::Writer w;
    w.BeginObject();
    w.Key("health");
    w.String(HealthName(*h));
    w.EndObject();
    res.set_content(w.Take(), "application/json");
  }

  // The values come from separate calls without a common lock, so openStreams can differ from the
  // flags if a stream opens or closes in between.
  void ShowStatus(httplib::Response& res) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("openStreams");
    w.Int(manager.OpenStreams());
    w.Key("streams");
    w.BeginObject();
    // Relies on the Stream enumerators running from 0 to kStreamCount - 1 without gaps.
    for (int i = 0; i < kStreamCount; ++i) {
      w.Key(StreamName(static_cast<Stream>(i)));
      w.Bool(manager.IsOpen(static_cast<Stream>(i)));
    }
    w.EndObject();
    w.Key("health");
    w.String(HealthName(manager.health()));
    w.Key("healthChecks");
    w.Int(manager.HealthChecks());
    w.EndObject();
    res.set_content(w.Take(), "application/json");
  }

  // The lambdas capture the Impl's address. It stays valid when Control takes over the unique_ptr,
  // because the object itself does not move.
  void Route() {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    server.Post("/start", [this](Req q, Res s) { StartDriver(q, s); });
    server.Post("/run", [this](Req q, Res s) { DeviceCommand(Stream::kRun, q, s); });
    server.Post("/write-tag", [this](Req q, Res s) { DeviceCommand(Stream::kWriteTag, q, s); });
    server.Post("/batch-run", [this](Req q, Res s) { BatchRun(q, s); });
    server.Post("/debug", [this](Req q, Res s) { Debug(q, s); });
    server.Post("/http-proxy", [this](Req q, Res s) { HttpProxy(q, s); });
    server.Get("/schema", [this](Req q, Res s) { Schema(q, s); });
    server.Put(R"(/health/([^/]*))", [this](Req q, Res s) { SetHealth(q, s); });
    server.Get("/status", [this](Req, Res s) { ShowStatus(s); });
    // An exception thrown by a handler becomes the same JSON error body as other failures.
    server.set_exception_handler([](Req, Res s, std::exception_ptr ep) { Fail(s, 500, base::ExceptionText(ep)); });
    server.set_payload_max_length(kMaxBodyBytes);
  }

  Manager& manager;
  // Constant because handlers on several threads read it without a lock.
  const ControlOptions options;
  httplib::Server server;
  // Must be joined before the Impl goes away: destroying a joinable std::thread terminates the
  // program.
  std::thread listener;
  int port = 0;
  std::mutex stop_mu;
  bool stopped = false;
};

Control::Control(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Control::~Control() { Stop(); }

base::Result<std::unique_ptr<Control>> Control::Start(Manager& manager, ControlOptions options) {
  // Parsed before options is moved into the Impl; the result holds its own copy of the host, so
  // the move does not disturb it.
  auto addr = SplitHostPort(options.listen);
  if (!addr) return addr.error();
  auto impl = std::make_unique<Impl>(manager, std::move(options));
  impl->Route();
  auto [host, port] = *addr;
  if (port == 0) {
    // The system chooses the port, and the return value is the chosen number or negative on
    // failure.
    impl->port = impl->server.bind_to_any_port(host);
  } else if (impl->server.bind_to_port(host, port)) {
    impl->port = port;
  } else {
    impl->port = -1;
  }
  // The listener does not exist yet, so the Impl can simply be dropped here without a join.
  if (impl->port <= 0) {
    return base::ErrorfCode(base::Code::kUnavailable, "control: cannot listen on {}", impl->options.listen);
  }
  impl->listener = diagnostics::ServeInBackground(impl->server);
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Control>(new Control(std::move(impl)));
}

void Control::Stop() {
  // Held across the join, so a second caller returns only when the first has finished stopping. A
  // request handler must not call this: the join would wait for that same handler.
  std::lock_guard<std::mutex> lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->server.stop();
  impl_->listener.join();
}

int Control::port() const { return impl_->port; }

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view text) {
  auto bad = [&] { return base::ErrorfCode(base::Code::kInvalidArgument, "bad address \"{}\": want HOST:PORT", text); };
  // The last colon separates the port, so in "[::1]:9225" the host part is "[::1]". An empty host
  // is refused, which also makes host.front() below valid.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    // The shortest accepted form has one character between the brackets; what stands there is not
    // checked to be an IPv6 address.
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 host must be in brackets
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reads a minus sign, hence the lower bound, and stops at the first character it
  // cannot use, so the end check refuses "80x". A number too large for int is caught through ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return bad();
  }
  return std::pair<std::string, int>(std::string(host), port);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Names other than "localhost" fail both parses and give false; no lookup is made.
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace managersim
