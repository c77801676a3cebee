// The seven request streams: one worker per stream and link cycle that opens the stream and receives the
// manager's requests. The start stream's worker serves its requests itself, one after the other; the
// others hand each request to the bounded handler pool. A handler calls the driver and sends the reply
// document back on the stream.
#include <condition_variable>
#include <deque>
#include <exception>
#include <typeinfo>

#include "pkg/base/exception_text.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "runtime/driver/config.h"
#include "runtime/driver/entity/instance.h"
#include "runtime/driver/link/link.h"
#include "runtime/driver/link/link_internal.h"
#include "runtime/driver/link/reply.h"
#include "runtime/logger/logger.h"

namespace driver {
namespace {

std::string Hex(const std::string& s) {
  return base::HexEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The sending side of one open stream, shared by the handlers of its requests. Replies go out one at a
// time and in the order they were handed in. A send queues its reply; the sender that finds no write in
// progress becomes the writer and writes the queue out, the lock released during each write, so a manager
// that stops reading this stream holds up that one thread while every other handler's send returns at
// once. The queue holds at most one reply per request in hand, which the handler pool bounds. Once the
// worker has finished the stream, sending fails instead of touching the ended call.
template <typename Reply, typename Request>
class Sender {
 public:
  Sender(std::shared_ptr<grpc::ClientContext> call, std::unique_ptr<grpc::ClientReaderWriter<Reply, Request>> rw)
      : call_(std::move(call)), rw_(std::move(rw)) {}

  grpc::ClientReaderWriter<Reply, Request>& rw() { return *rw_; }

  // Ok once the reply is written or queued behind the writer. The writer's error, when a write fails,
  // counts the queued replies dropped with it.
  base::Status Send(Reply reply) {
    std::unique_lock<std::mutex> lock(mu_);
    if (finished_) return base::Errorf("stream已关闭");
    if (broken_) return base::Errorf("stream已断开");
    queue_.push_back(std::move(reply));
    if (writing_) return base::Status::Ok();
    writing_ = true;
    while (!queue_.empty() && !finished_) {
      Reply next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      bool written = rw_->Write(next);
      lock.lock();
      if (!written) {
        broken_ = true;
        size_t dropped = queue_.size();
        queue_.clear();
        Idle();
        if (dropped == 0) return base::Errorf("stream已断开");
        return base::Errorf("stream已断开, 另有{}个回复未发送", dropped);
      }
    }
    Idle();
    return base::Status::Ok();
  }

  // Closes the sending side and stops further sends, after the write in progress; replies still queued
  // are dropped (the stream is over). True when the close went through.
  bool CloseSend() {
    std::unique_lock<std::mutex> lock(mu_);
    finished_ = true;
    queue_.clear();
    idle_.wait(lock, [this] { return !writing_; });
    lock.unlock();  // no writer can start any more
    return rw_->WritesDone();
  }

 private:
  void Idle() {
    writing_ = false;
    idle_.notify_all();
  }

  std::shared_ptr<grpc::ClientContext> call_;  // outlives rw_
  std::unique_ptr<grpc::ClientReaderWriter<Reply, Request>> rw_;
  std::mutex mu_;  // only around the queue and the flags, never during a write
  std::condition_variable idle_;
  std::deque<Reply> queue_;
  bool writing_ = false;
  bool finished_ = false;
  bool broken_ = false;
};

// What differs between the streams. Each stream kind names the stream's messages, how to open it, its log
// texts, the log fields of a request, the driver operation and where the reply document goes.
struct SchemaKind {
  static constexpr int kIndex = 0;  // the stream's place in the metrics
  using Request = SchemaRequest;
  using Reply = SchemaResult;
  static constexpr std::string_view kPrefix = "schema", kModule = "Schema", kSendError = "schema: 配置返回到驱动管理错误";
  static auto Open(DriverService::Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); }
  static base::Context Fields(const base::Context& ctx, const Request&) { return ctx; }
  static void LogReceipt(const base::Context& ctx, const Request&) { logger::DebugContext(ctx, "schema: 接收到查询请求"); }
  static entity::GrpcResult Call(Driver& d, const base::Context& ctx, App& app, const Request&) {
    base::Result<std::string> r = d.Schema(ctx, app);
    if (!r) return Failure(r.error().message());
    return entity::GrpcResult{200, "", entity::Any(std::move(r).value())};
  }
  static void Fill(Reply& out, std::string body) { out.set_message(std::move(body)); }
};

struct StartKind {
  static constexpr int kIndex = 1;  // the stream's place in the metrics
  using Request = StartRequest;
  using Reply = StartResult;
  static constexpr std::string_view kPrefix = "start", kModule = "启动驱动",
                                    kSendError = "start: 启动驱动结果返回到驱动管理错误";
  static auto Open(DriverService::Stub& s, grpc::ClientContext* c) { return s.StartStream(c); }
  static base::Context Fields(const base::Context& ctx, const Request&) { return ctx; }
  static void LogReceipt(const base::Context&, const Request&) {}  // logged by the receiving task
  static entity::GrpcResult Call(Driver& d, const base::Context& ctx, App& app, const Request& r) {
    return ResultOf(d.Start(ctx, app, r.config()));
  }
  static void Fill(Reply& out, std::string body) { out.set_message(std::move(body)); }
};

entity::Command CommandOf(const RunRequest& r) { return entity::Command{r.tableid(), r.id(), r.serialno(), r.command()}; }

struct RunKind {
  static constexpr int kIndex = 2;  // the stream's place in the metrics
  using Request = RunRequest;
  using Reply = RunResult;
  static constexpr std::string_view kPrefix = "执行指令", kModule = "执行指令",
                                    kSendError = "执行指令: 执行指令结果返回到驱动管理错误";
  static auto Open(DriverService::Stub& s, grpc::ClientContext* c) { return s.RunStream(c); }
  static base::Context Fields(const base::Context& ctx, const Request& r) {
    return logger::NewTableDataContext(logger::NewTableContext(ctx, r.tableid()), r.id());
  }
  static void LogReceipt(const base::Context& ctx, const Request& r) {
    logger::DebugContext(ctx, "执行指令: 设备表={},设备={},指令={}", r.tableid(), r.id(), r.command());
  }
  static entity::GrpcResult Call(Driver& d, const base::Context& ctx, App& app, const Request& r) {
    return ResultOf(d.Run(ctx, app, CommandOf(r)));
  }
  static void Fill(Reply& out, std::string body) { out.set_message(std::move(body)); }
};

struct WriteTagKind : RunKind {
  static constexpr int kIndex = 3;
  static constexpr std::string_view kPrefix = "写数据点", kModule = "写数据点",
                                    kSendError = "写数据点: 写数据点执行结果返回到驱动管理错误";
  static auto Open(DriverService::Stub& s, grpc::ClientContext* c) { return s.WriteTagStream(c); }
  static void LogReceipt(const base::Context& ctx, const Request& r) {
    logger::DebugContext(ctx, "写数据点: 设备表={},设备={},指令={}", r.tableid(), r.id(), r.command());
  }
  static entity::GrpcResult Call(Driver& d, const base::Context& ctx, App& app, const Request& r) {
    return ResultOf(d.WriteTag(ctx, app, CommandOf(r)));
  }
};

struct BatchRunKind {
  static constexpr int kIndex = 4;  // the stream's place in the metrics
  using Request = BatchRunRequest;
  using Reply = BatchRunResult;
  static constexpr std::string_view kPrefix = "批量执行指令", kModule = "批量执行指令",
                                    kSendError = "批量执行指令: 批量执行指令结果返回到驱动管理错误";
  static auto Open(DriverService::Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); }
  static base::Context Fields(const base::Context& ctx, const Request& r) { return logger::NewTableContext(ctx, r.tableid()); }
  static void LogReceipt(const base::Context& ctx, const Request& r) {
    logger::DebugContext(ctx, "批量执行指令: 设备表={},设备=[{}],指令={}", r.tableid(), fmt::join(r.id(), " "), r.command());
  }
  static entity::GrpcResult Call(Driver& d, const base::Context& ctx, App& app, const Request& r) {
    entity::BatchCommand cmd{r.tableid(), {r.id().begin(), r.id().end()}, r.serialno(), r.command()};
    return ResultOf(d.BatchRun(ctx, app, cmd));
  }
  static void Fill(Reply& out, std::string body) { out.set_message(std::move(body)); }
};

struct DebugKind {
  static constexpr int kIndex = 5;  // the stream's place in the metrics
  using Request = ::driver::Debug;
  using Reply = ::driver::Debug;
  static constexpr std::string_view kPrefix = "调试", kModule = "调试", kSendError = "调试: 调试结果返回到驱动管理错误";
  static auto Open(DriverService::Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); }
  static base::Context Fields(const base::Context& ctx, const Request&) { return ctx; }
  static void LogReceipt(const base::Context& ctx, const Request& r) { logger::DebugContext(ctx, "调试: 请求数据={}", r.data()); }
  static entity::GrpcResult Call(Driver& d, const base::Context& ctx, App& app, const Request& r) {
    return ResultOf(d.Debug(ctx, app, r.data()));
  }
  static void Fill(Reply& out, std::string body) { out.set_data(std::move(body)); }
};

struct HttpProxyKind {
  static constexpr int kIndex = 6;  // the stream's place in the metrics
  using Request = HttpProxyRequest;
  using Reply = HttpProxyResult;
  static constexpr std::string_view kPrefix = "httpProxy", kModule = "Http代理",
                                    kSendError = "httpProxy: 请求结果返回到驱动管理错误";
  static auto Open(DriverService::Stub& s, grpc::ClientContext* c) { return s.HttpProxyStream(c); }
  static base::Context Fields(const base::Context& ctx, const Request&) { return ctx; }
  static void LogReceipt(const base::Context& ctx, const Request& r) {
    logger::DebugContext(ctx, "httpProxy: type={},header={},请求数据={}", r.type(), r.headers(), r.data());
  }
  static entity::GrpcResult Call(Driver& d, const base::Context& ctx, App& app, const Request& r) {
    HeaderMap headers;
    if (!r.headers().empty()) {
      if (base::Status st = base::json::Unmarshal(r.headers(), headers); !st.ok()) {
        return Failure(fmt::format("httpProxy流错误:{}", st.message()));
      }
    }
    return ResultOf(d.HttpProxy(ctx, app, r.type(), headers, r.data()));
  }
  static void Fill(Reply& out, std::string body) { out.set_data(std::move(body)); }
};

// The text of a failure that escaped a driver operation.
template <typename Kind>
using SenderOf = Sender<typename Kind::Reply, typename Kind::Request>;

template <typename Kind>
void SendReply(SenderOf<Kind>& stream, const base::Context& ctx, const std::string& request,
               const entity::GrpcResult& result, std::string_view send_error) {
  typename Kind::Reply reply;
  reply.set_request(request);
  Kind::Fill(reply, EncodeReply(result));
  if (base::Status st = stream.Send(std::move(reply)); !st.ok()) {
    logger::Default().ErrorContext(logger::NewErrorContext(ctx, st), "{}", send_error);
  }
}

// Serves one request: calls the driver with a fresh context (deadline `driverGrpc.timeout`) and sends the
// reply document. Whatever the driver throws fails this request only (code 400 with its text).
template <typename Kind>
void Handle(Driver& driver, App& app, SenderOf<Kind>& stream, const base::Context& base_ctx,
            const typename Kind::Request& request) {
  auto [hctx, cancel] = base_ctx.WithTimeout(Cfg.DriverGrpc.Timeout);
  base::Context rctx = Kind::Fields(hctx, request);
  Kind::LogReceipt(rctx, request);
  entity::GrpcResult result;
  try {
    result = Kind::Call(driver, rctx, app, request);
  } catch (...) {
    std::string text = base::ExceptionText(std::current_exception());
    logger::Errorf("{}: 驱动操作异常: {}", Kind::kPrefix, text);
    result = Failure(text);
  }
  SendReply<Kind>(stream, rctx, request.request(), result, Kind::kSendError);
  cancel();
}

// Hands a request to the handler pool. One the pool refuses (its queue full, a thread or memory that
// could not be had) is answered at once with the reason, so the manager is never left waiting for a
// request nobody holds, and the stream worker goes on reading.
template <typename Kind>
void Dispatch(HandlerPool& pool, Driver& driver, App& app, const std::shared_ptr<SenderOf<Kind>>& stream,
              const base::Context& base_ctx, typename Kind::Request request) {
  const std::string id = request.request();
  base::Status refused;
  try {
    refused = pool.Run([&driver, &app, stream, base_ctx, request = std::move(request)] {
      Handle<Kind>(driver, app, *stream, base_ctx, request);
    });
  } catch (const std::exception& e) {  // the task itself could not be made (out of memory)
    refused = base::Errorf("{}", e.what());
  }
  if (refused.ok()) return;
  logger::Default().ErrorContext(logger::NewErrorContext(base_ctx, refused), "{}: 请求未能处理", Kind::kPrefix);
  SendReply<Kind>(*stream, base_ctx, id, Failure(fmt::format("驱动繁忙: {}", refused.message())), Kind::kSendError);
}

}  // namespace

base::Status Client::startStream(const base::Context& cycle, std::vector<std::thread>& workers) {
  try {
    workers.emplace_back([this, cycle] { streamWorker<SchemaKind>(cycle); });
    workers.emplace_back([this, cycle] { streamWorker<StartKind>(cycle); });
    workers.emplace_back([this, cycle] { streamWorker<RunKind>(cycle); });
    workers.emplace_back([this, cycle] { streamWorker<WriteTagKind>(cycle); });
    workers.emplace_back([this, cycle] { streamWorker<BatchRunKind>(cycle); });
    workers.emplace_back([this, cycle] { streamWorker<DebugKind>(cycle); });
    workers.emplace_back([this, cycle] { streamWorker<HttpProxyKind>(cycle); });
  } catch (const std::exception& e) {
    // Out of threads or memory: this cycle ends and the loop tries again after waitTime.
    return base::Errorf("stream线程创建错误: {}", e.what());
  }
  return base::Status::Ok();
}

template <typename Kind>
void Client::streamWorker(const base::Context& cycle) {
  while (!cycle.Done()) {
    base::Context ctx = WithGroup(logger::NewModuleContext(cycle.WithoutCancel(), Kind::kModule));
    logger::InfoContext(ctx, "{}: 启动stream", Kind::kPrefix);
    if (base::Status err = serveStream<Kind>(ctx); !err.ok()) {
      logger::Default().ErrorContext(logger::NewErrorContext(ctx, err), "{}: stream创建错误", Kind::kPrefix);
    }
    cycle.WaitFor(Cfg.DriverGrpc.WaitTime);
  }
  base::Context ctx = WithGroup(logger::NewModuleContext(cycle.WithoutCancel(), Kind::kModule));
  logger::InfoContext(ctx, "{}: 通过上下文关闭stream检查", Kind::kPrefix);
}

bool Client::acceptStart(const std::string& config, base::Context& start_ctx, std::string& error) {
  entity::Instance instance;
  if (base::Status st = base::json::Unmarshal(config, instance); !st.ok()) {
    error = st.message();
    return false;
  }
  if (instance.Debug) logger::SetLevel(*instance.Debug ? 5 : 4);
  if (!instance.GroupId.empty()) Cfg.GroupID.Store(instance.GroupId);
  start_ctx = WithGroup(start_ctx);
  tables_.Store(DeviceTables::From(instance));
  return true;
}

template <typename Kind>
base::Status Client::serveStream(const base::Context& ctx) {
  std::shared_ptr<Connection> conn = connection();
  if (!conn) return base::Errorf("驱动管理连接未建立");
  auto call = std::make_shared<grpc::ClientContext>();
  call->AddMetadata("serviceid", Hex(Cfg.ServiceID));
  call->AddMetadata("projectid", Hex(Cfg.Project));
  call->AddMetadata("driverid", Hex(Cfg.Driver.ID));
  call->AddMetadata("drivername", Hex(Cfg.Driver.Name));
  conn->Track(call.get());
  auto stream = std::make_shared<SenderOf<Kind>>(call, Kind::Open(*conn->stub, call.get()));

  // A stream opened on a channel that is not connected has failed at once (the call does not wait
  // for the connection): report the call's status as the opening error.
  if (conn->channel->GetState(false) != GRPC_CHANNEL_READY) {
    call->TryCancel();
    stream->CloseSend();
    typename Kind::Request drain;
    while (stream->rw().Read(&drain)) {
    }
    base::Status st = FromGrpc(stream->rw().Finish());
    conn->Untrack(call.get());
    return st.ok() ? base::Errorf("连接未就绪") : st;
  }

  logger::InfoContext(ctx, "{}: stream连接成功", Kind::kPrefix);
  streamCount_.fetch_add(1);

  typename Kind::Request request;
  while (stream->rw().Read(&request)) {
    if (metrics_) metrics_->LinkRequest(Kind::kIndex);
    base::Context base_ctx = logger::NewModuleContext(base::Context(), Kind::kModule);
    if constexpr (std::is_same_v<Kind, StartKind>) {
      logger::DebugContext(base_ctx, "start: 接收到开始请求");
      std::string error;
      if (!acceptStart(request.config(), base_ctx, error)) {
        SendReply<Kind>(*stream, base_ctx, request.request(), Failure(error),
                        "start: 解析配置的错误返回到驱动管理错误");
        continue;
      }
      // A start is served here, on the start stream's own worker: starts apply one at a time in the order
      // they arrive (the device → table cache above and the driver's configuration end with the same
      // one), and a start never waits for a handler behind slow run requests.
      Handle<Kind>(*driver_, *app_, *stream, base_ctx, request);
      if (afterStart_) afterStart_();
    } else {
      Dispatch<Kind>(*handlers_, *driver_, *app_, stream, WithGroup(base_ctx), std::move(request));
    }
    request = typename Kind::Request();
  }

  streamCount_.fetch_sub(1);
  bool closed = stream->CloseSend();
  base::Status st = FromGrpc(stream->rw().Finish());
  conn->Untrack(call.get());
  if (!closed && st.ok()) logger::Default().ErrorContext(ctx, "{}: stream关闭错误", Kind::kPrefix);
  return st.ok() ? base::Errorf("EOF") : st;
}

}  // namespace driver
