// DriverService as the manager serves it: unary calls answered from the manager's state, and the
// seven request streams kept open until the driver or the manager ends them.
#include <string>
#include <vector>

#include "pkg/base/hex.h"
#include "tools/manager-sim/lines.h"
#include "tools/manager-sim/manager_impl.h"

namespace managersim {
namespace {

// Request messages, filled from a Request (fields a stream does not carry are left out).
void Fill(driver::SchemaRequest&, const Request&) {}
void Fill(driver::StartRequest& m, const Request& r) { m.set_config(r.config); }
void Fill(driver::RunRequest& m, const Request& r) {
  m.set_tableid(r.tableId);
  m.set_id(r.id);
  m.set_serialno(r.serialNo);
  m.set_command(r.command);
}
void Fill(driver::BatchRunRequest& m, const Request& r) {
  m.set_tableid(r.tableId);
  for (const std::string& id : r.ids) m.add_id(id);
  m.set_serialno(r.serialNo);
  m.set_command(r.command);
}
// Debug travels in both directions, so the type has a Fill here and a Body below.
void Fill(driver::Debug& m, const Request& r) { m.set_data(r.data); }
void Fill(driver::HttpProxyRequest& m, const Request& r) {
  m.set_type(r.type);
  m.set_headers(r.headers);
  m.set_data(r.data);
}

// The reply document of each result message.
const std::string& Body(const driver::SchemaResult& m) { return m.message(); }
const std::string& Body(const driver::StartResult& m) { return m.message(); }
const std::string& Body(const driver::RunResult& m) { return m.message(); }
const std::string& Body(const driver::BatchRunResult& m) { return m.message(); }
const std::string& Body(const driver::Debug& m) { return m.data(); }
const std::string& Body(const driver::HttpProxyResult& m) { return m.data(); }

// Gives the untyped OpenCall a typed sender. W and R come from the stream's handler, and the Fill
// overload for W is chosen at compile time, so a new message type needs its own Fill and Body.
template <typename W, typename R>
class TypedCall final : public OpenCall {
 public:
  TypedCall(Stream s, uint64_t id, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw)
      : OpenCall(s, id, ctx), rw_(rw) {}

 protected:
  bool Write(const std::string& request, const Request& r) override {
    W m;
    m.set_request(request);
    Fill(m, r);
    return rw_->Write(m);
  }

 private:
  // Borrowed: the object belongs to the running handler and is gone once that returns, although a
  // shared pointer to this call may live longer.
  grpc::ServerReaderWriter<W, R>* const rw_;
};

// The four metadata entries decoded from hexadecimal; an entry that is not hexadecimal is kept as
// received and its name added to `not_hex`. A missing entry reads as empty.
StreamMetadata DecodeMetadata(const grpc::ServerContext& ctx, std::vector<std::string>& not_hex) {
  StreamMetadata md;
  const auto& all = ctx.client_metadata();
  struct Entry { const char* key; const char* name; std::string StreamMetadata::*field; };
  // gRPC delivers metadata keys in lower case, so the lookup uses key, while name is the spelling
  // put in not_hex.
  static const Entry kEntries[] = {
      {"serviceid", "serviceId", &StreamMetadata::serviceId},
      {"projectid", "projectId", &StreamMetadata::projectId},
      {"driverid", "driverId", &StreamMetadata::driverId},
      {"drivername", "driverName", &StreamMetadata::driverName},
  };
  for (const Entry& e : kEntries) {
    auto it = all.find(e.key);
    if (it == all.end()) continue;
    std::string raw(it->second.data(), it->second.size());
    // For example "6431" becomes "d1", while "d1x" fails to decode and stays "d1x".
    if (auto bytes = base::HexDecode(raw)) {
      md.*e.field = std::string(bytes->begin(), bytes->end());
    } else {
      md.*e.field = std::move(raw);
      not_hex.push_back(e.name);
    }
  }
  return md;
}

}  // namespace

// Runs one stream from open to close inside the handler; the seven stream methods below differ
// only in their message types and the Stream value they pass. Replies are read here, while
// requests go out through the call object.
template <typename W, typename R>
grpc::Status Service::Serve(Stream s, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw) {
  // Checked first, so a refused stream takes no call id and prints neither stream line.
  if (m_.Refused(s)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused");
  std::vector<std::string> not_hex;
  StreamMetadata md = DecodeMetadata(*ctx, not_hex);
  auto call = std::make_shared<TypedCall<W, R>>(s, m_.NextCallId(), ctx, rw);
  // Each line is printed before the open count changes, so whoever waits for the count sees the line.
  m_.Print(StreamLine("streamOpen", s, md, not_hex));
  if (!m_.Register(call, md)) {
    // The open line is already out, so a failed registration must print its matching close line.
    m_.Print(StreamLine("streamClose", s, md, not_hex));
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "manager shutting down");
  }
  // Sent before the first read, so the start request does not wait for the driver to speak.
  if (s == Stream::kStart) m_.SendAutoStart(*call);
  // One message object is reused for the whole loop. Read blocks until a reply arrives and returns
  // false when the driver finishes writing or the call is cancelled.
  R reply;
  while (rw->Read(&reply)) m_.OnReply(*call, reply.request(), Body(reply));
  call->End();
  m_.Print(StreamLine("streamClose", s, md, not_hex));
  m_.Unregister(*call);
  return grpc::Status::OK;
}

grpc::Status Service::SchemaStream(grpc::ServerContext* ctx,
                                   grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) {
  return Serve(Stream::kSchema, ctx, rw);
}
grpc::Status Service::StartStream(grpc::ServerContext* ctx,
                                  grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) {
  return Serve(Stream::kStart, ctx, rw);
}
grpc::Status Service::RunStream(grpc::ServerContext* ctx,
                                grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) {
  return Serve(Stream::kRun, ctx, rw);
}
grpc::Status Service::WriteTagStream(grpc::ServerContext* ctx,
                                     grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) {
  return Serve(Stream::kWriteTag, ctx, rw);
}
grpc::Status Service::BatchRunStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) {
  return Serve(Stream::kBatchRun, ctx, rw);
}
grpc::Status Service::DebugStream(grpc::ServerContext* ctx,
                                  grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) {
  return Serve(Stream::kDebug, ctx, rw);
}
grpc::Status Service::HttpProxyStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) {
  return Serve(Stream::kHttpProxy, ctx, rw);
}

// Bypasses Accept, so neither a hold nor the forced failure touches health checks. The status and
// the error list are read under one lock and therefore belong together.
grpc::Status Service::HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest*,
                                  driver::HealthCheckResponse* response) {
  std::lock_guard<std::mutex> lock(m_.mu);
  ++m_.health_checks;
  response->set_status(static_cast<driver::HealthCheckResponse::ServingStatus>(m_.health));
  for (const auto& [code, message] : m_.health_errors) {
    driver::Error* e = response->add_errors();
    e->set_code(static_cast<driver::Error::ErrorCode>(code));
    e->set_message(message);
  }
  return grpc::Status::OK;
}

// A forced failure is reported inside the response with code 400, while the RPC itself still ends
// OK. The caller must not hold m_.mu, which is locked here.
bool Service::Failing(driver::Response* response) {
  std::lock_guard<std::mutex> lock(m_.mu);
  if (!m_.unary_failure) return false;
  response->set_status(false);
  response->set_code(400);
  response->set_info(*m_.unary_failure);
  return true;
}

// Parks the handler while its method is held. It locks m_.mu itself, so callers must have released
// it; the wait gives the lock up so other calls can proceed. Both changes of holding are
// announced, so a thread waiting on that count can notice them.
void Service::HoldIfAsked(Unary method, grpc::ServerContext* ctx) {
  const size_t i = static_cast<size_t>(method);
  std::unique_lock<std::mutex> lock(m_.mu);
  if (!m_.held[i]) return;
  ++m_.holding;
  m_.cv.notify_all();
  // A synchronous handler learns of the driver's cancellation only by asking, so the wait looks again
  // every few milliseconds; the hold's end and shutdown wake it at once.
  while (m_.held[i] && !m_.shut_down && !ctx->IsCancelled()) m_.cv.wait_for(lock, std::chrono::milliseconds(5));
  --m_.holding;
  m_.cv.notify_all();
}

// The common path of the three calls that carry a driver::Request: record, print, hold, then
// answer. True means the response was filled as a success and the caller may add a result.
bool Service::Accept(Unary which, const char* method, const char* kind, grpc::ServerContext* ctx,
                     const driver::Request& request, driver::Response* response) {
  {
    // Recorded before the hold, so a call is visible while still parked. The block ends the lock
    // early because HoldIfAsked locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_.mu);
    m_.unary.push_back(UnaryCall{method, request.project(), request.data()});
  }
  m_.Print(UnaryLine(kind, request.project(), request.data()));
  HoldIfAsked(which, ctx);
  // Asked after the hold, so a failure set while the call was parked takes effect.
  if (Failing(response)) return false;
  response->set_status(true);
  response->set_code(200);
  return true;
}

grpc::Status Service::Event(grpc::ServerContext* ctx, const driver::Request* request, driver::Response* response) {
  Accept(Unary::kEvent, "Event", "event", ctx, *request, response);
  return grpc::Status::OK;
}

grpc::Status Service::CommandLog(grpc::ServerContext* ctx, const driver::Request* request,
                                 driver::Response* response) {
  Accept(Unary::kCommandLog, "CommandLog", "commandLog", ctx, *request, response);
  return grpc::Status::OK;
}

grpc::Status Service::UpdateTableData(grpc::ServerContext* ctx, const driver::Request* request,
                                      driver::Response* response) {
  if (Accept(Unary::kUpdateTableData, "UpdateTableData", "updateTableData", ctx, *request, response)) {
    std::lock_guard<std::mutex> lock(m_.mu);
    response->set_result(m_.update_result);
  }
  return grpc::Status::OK;
}

grpc::Status Service::FindTableData(grpc::ServerContext* ctx, const driver::TableDataRequest* request,
                                    driver::Response* response) {
  {
    // Has its own path, as the request type differs from the one Accept takes: the query goes to a
    // separate list and no line is printed here.
    std::lock_guard<std::mutex> lock(m_.mu);
    m_.queries.push_back(Manager::TableQuery{request->projectid(), request->service(), request->driverid(),
                                             request->tableid(), request->tabledataid()});
  }
  HoldIfAsked(Unary::kFindTableData, ctx);
  if (Failing(response)) return grpc::Status::OK;
  std::lock_guard<std::mutex> lock(m_.mu);
  // The key is built as in the records file: table "t1" and id "d1" give "t1/d1", and an empty
  // table with id "d2" gives "/d2". The lookup follows the hold, so records changed in the
  // meantime are the ones served.
  auto it = m_.records.find(request->tableid() + "/" + request->tabledataid());
  if (it == m_.records.end()) {
    // A missing record is an answer, not an RPC error: the gRPC status stays OK and 404 sits in
    // the response.
    response->set_status(false);
    response->set_code(404);
    response->set_info("记录不存在");
  } else {
    response->set_status(true);
    response->set_code(200);
    response->set_result(it->second);
  }
  return grpc::Status::OK;
}

}  // namespace managersim
