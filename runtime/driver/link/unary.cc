// The four unary calls of the data services: events, command logs, table-data updates and lookups.
//
// Every call is made with gRPC's callback API and is bounded: its deadline is `driverGrpc.callTimeout` from
// now, or the caller's deadline when that comes first, and closing the link cancels it. No thread waits
// for the manager inside the link; the synchronous calls wait for their own callback.
#include <algorithm>
#include <future>

#include "pkg/base/json.h"
#include "runtime/driver/config.h"
#include "runtime/driver/entity/warn.h"
#include "runtime/driver/link/link.h"
#include "runtime/driver/link/link_internal.h"

namespace driver {

void Client::InFlight::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_;
}

void Client::InFlight::End(std::shared_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Kept once: the list holds one reference per connection, so a further one, dropped here under the lock
  // (TakeRetired cannot empty the list meanwhile), is never the last.
  if (std::find(retired_.begin(), retired_.end(), conn) == retired_.end()) retired_.push_back(std::move(conn));
  conn.reset();
  --calls_;
  cv_.notify_all();  // under the lock: the waiter may destroy *this as soon as it can take it
}

void Client::InFlight::WaitNone() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return calls_ == 0; });
}

std::vector<std::shared_ptr<Client::Connection>> Client::InFlight::TakeRetired() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> lock(mu_);
  out.swap(retired_);
  return out;
}

namespace {

using Done = std::function<void(base::Status, std::string result)>;

// One unary call in flight: what gRPC reads and writes until the call completes.
template <typename Req>
struct PendingCall {
  std::shared_ptr<Client::Connection> conn;
  grpc::ClientContext call;
  Req request;
  Response response;
};

// Starts one unary call and returns at once; `done` is called exactly once, with the call's error, an error
// whose text is the response's info as it stands (status false), or ok and Response.result. It runs on
// the caller's thread when the outcome is known before the call starts (no open connection, the caller's
// context already ended), else on a gRPC thread.
//
// `start(async_stub, context, request, response, callback)` makes the call through the stub's callback API.
template <typename Req, typename Start>
void CallAsync(Client::InFlight& inflight, std::shared_ptr<Client::Connection> conn, const base::Context& ctx,
               Req req, Start start, Done done) {
  // Between link cycles the last connection stays in place, closed, until the next one is made.
  if (!conn || conn->Closed()) return done(base::Errorf("驱动管理连接未建立"), {});
  if (base::Status st = ctx.Err(); !st.ok()) return done(st, {});
  auto pending = std::make_shared<PendingCall<Req>>();
  pending->conn = std::move(conn);
  pending->request = std::move(req);
  SetDeadline(pending->call, ctx.WithDeadlineOnly(base::Context::Clock::now() + Cfg.DriverGrpc.CallTimeout));
  inflight.Begin();
  // Registered before the call starts: a close from now on cancels it (at once if the link is closed).
  pending->conn->Track(&pending->call);
  Client::Connection& c = *pending->conn;
  start(c.stub->async(), &pending->call, &pending->request, &pending->response,
        [&inflight, pending, done = std::move(done)](grpc::Status status) mutable {
          pending->conn->Untrack(&pending->call);
          if (!status.ok()) {
            done(FromGrpc(status), {});
          } else if (!pending->response.status()) {
            done(base::Status(base::Code::kUnknown, pending->response.info()), {});
          } else {
            done(base::Status::Ok(), std::move(*pending->response.mutable_result()));
          }
          // This gRPC thread must not drop the last reference to the channel: the link lets go of it.
          inflight.End(std::move(pending->conn));
        });
}

// CallAsync, waiting for the outcome; `result` (when given) receives Response.result on success.
template <typename Req, typename Start>
base::Status CallSync(Client::InFlight& inflight, std::shared_ptr<Client::Connection> conn, const base::Context& ctx,
                      Req req, Start start, std::string* result) {
  // Shared with the callback: the promise stays alive until set_value has returned, whenever get() wakes.
  auto outcome = std::make_shared<std::promise<std::pair<base::Status, std::string>>>();
  std::future<std::pair<base::Status, std::string>> ready = outcome->get_future();
  CallAsync(inflight, std::move(conn), ctx, std::move(req), start,
            [outcome](base::Status st, std::string r) { outcome->set_value({std::move(st), std::move(r)}); });
  auto [st, r] = ready.get();
  if (st.ok() && result) *result = std::move(r);
  return st;
}

// The stub methods, through the callback API.
constexpr auto kEvent = [](auto* async, auto&&... args) { async->Event(std::forward<decltype(args)>(args)...); };
constexpr auto kCommandLog = [](auto* async, auto&&... args) { async->CommandLog(std::forward<decltype(args)>(args)...); };
constexpr auto kUpdateTableData = [](auto* async, auto&&... args) { async->UpdateTableData(std::forward<decltype(args)>(args)...); };
constexpr auto kFindTableData = [](auto* async, auto&&... args) { async->FindTableData(std::forward<decltype(args)>(args)...); };

template <typename T>
base::Result<Request> RequestOf(const T& doc) {
  base::Result<std::string> data = base::json::Marshal(doc);
  if (!data) return data.error();
  Request req;
  req.set_project(Cfg.Project);
  req.set_data(std::move(data).value());
  return req;
}

}  // namespace

void Client::WriteEventAsync(const base::Context& ctx, const entity::Event& event,
                             std::function<void(base::Status)> done) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return done(base::Errorf("表、设备或事件ID为空"));
  base::Result<Request> req = RequestOf(event);
  if (!req) return done(req.error());
  CallAsync(*inflight_, connection(), ctx, std::move(req).value(), kEvent,
            [done = std::move(done)](base::Status st, std::string) { done(std::move(st)); });
}

base::Status Client::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  auto outcome = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> ready = outcome->get_future();
  WriteEventAsync(ctx, event, [outcome](base::Status st) { outcome->set_value(std::move(st)); });
  return ready.get();
}

base::Status Client::RunLog(const base::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return base::Errorf("流水号为空");
  base::Result<Request> req = RequestOf(log);
  if (!req) return req.error();
  return CallSync(*inflight_, connection(), ctx, std::move(req).value(), kCommandLog, nullptr);
}

base::Status Client::UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                     const std::map<std::string, entity::Any>& fields, base::json::Value* target) {
  if (table.empty() || id.empty()) return base::Errorf("表或记录id为空");
  base::Result<Request> req = RequestOf(entity::TableData{table, id, fields});
  if (!req) return req.error();
  std::string result;
  if (base::Status st = CallSync(*inflight_, connection(), ctx, std::move(req).value(), kUpdateTableData, &result);
      !st.ok()) {
    return st;
  }
  if (!target) return base::Status::Ok();
  base::Result<base::json::Value> v = base::json::Parse(result);
  if (!v) return v.error();
  *target = std::move(v).value();
  return base::Status::Ok();
}

base::Status Client::FindDevice(const base::Context& ctx, const std::string& table, const std::string& device,
                                base::json::Value& target) {
  if (device.empty()) return base::Errorf("设备ID为空");
  TableDataRequest req;
  req.set_projectid(Cfg.Project);
  req.set_service(Cfg.ServiceID);
  req.set_driverid(Cfg.Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(device);
  std::string result;
  if (base::Status st = CallSync(*inflight_, connection(), ctx, std::move(req), kFindTableData, &result); !st.ok()) {
    return st;
  }
  base::Result<base::json::Value> v = base::json::Parse(result);
  if (!v) return base::Errorf("解析请求结果错误: {}", v.error().message());
  target = std::move(v).value();
  return base::Status::Ok();
}

}  // namespace driver
