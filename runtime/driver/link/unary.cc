// The four unary calls of the data services: events, command logs, table-data updates and lookups.
#include "pkg/base/json.h"
#include "runtime/driver/config.h"
#include "runtime/driver/entity/warn.h"
#include "runtime/driver/link/link.h"
#include "runtime/driver/link/link_internal.h"

namespace driver {
namespace {

// Makes one unary call with the caller's deadline. A failed call gives its error; a response with
// status false gives an error whose text is the response's info as it stands. On success `result`
// (when given) receives Response.result.
template <typename Req>
base::Status Call(const std::shared_ptr<Client::Connection>& conn, const base::Context& ctx,
                  grpc::Status (DriverService::Stub::*method)(grpc::ClientContext*, const Req&, Response*),
                  const Req& req, std::string* result) {
  if (!conn) return base::Errorf("驱动管理连接未建立");
  if (base::Status st = ctx.Err(); !st.ok()) return st;
  grpc::ClientContext call;
  SetDeadline(call, ctx);
  Response resp;
  if (grpc::Status st = ((*conn->stub).*method)(&call, req, &resp); !st.ok()) return FromGrpc(st);
  if (!resp.status()) return base::Status(base::Code::kUnknown, resp.info());
  if (result) *result = resp.result();
  return base::Status::Ok();
}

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

base::Status Client::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return base::Errorf("表、设备或事件ID为空");
  base::Result<Request> req = RequestOf(event);
  if (!req) return req.error();
  return Call(connection(), ctx, &DriverService::Stub::Event, *req, nullptr);
}

base::Status Client::RunLog(const base::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return base::Errorf("流水号为空");
  base::Result<Request> req = RequestOf(log);
  if (!req) return req.error();
  return Call(connection(), ctx, &DriverService::Stub::CommandLog, *req, nullptr);
}

base::Status Client::UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                     const std::map<std::string, entity::Any>& fields, base::json::Value* target) {
  if (table.empty() || id.empty()) return base::Errorf("表或记录id为空");
  base::Result<Request> req = RequestOf(entity::TableData{table, id, fields});
  if (!req) return req.error();
  std::string result;
  if (base::Status st = Call(connection(), ctx, &DriverService::Stub::UpdateTableData, *req, &result); !st.ok()) return st;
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
  if (base::Status st = Call(connection(), ctx, &DriverService::Stub::FindTableData, req, &result); !st.ok()) return st;
  base::Result<base::json::Value> v = base::json::Parse(result);
  if (!v) return base::Errorf("解析请求结果错误: {}", v.error().message());
  target = std::move(v).value();
  return base::Status::Ok();
}

}  // namespace driver
