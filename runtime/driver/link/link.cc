// The link loop, the connection and the health passes.
#include "runtime/driver/link/link.h"

#include <algorithm>
#include <climits>

#include "runtime/conn/tls/tls.h"
#include "runtime/driver/config.h"
#include "runtime/driver/link/credentials.h"
#include "runtime/driver/link/link_internal.h"
#include "runtime/logger/logger.h"

namespace driver {
namespace {

// Keeps one connection to the manager alive and rebuilds it when it fails. A loop thread runs one
// cycle after another: connect, start the stream workers, then stay in the health passes until one
// fails or the cycle is cancelled, after which everything of that cycle is closed and joined
// before the next begins. The connection is shared through an atomic pointer, and the contexts of
// calls registered on it let a close cancel them. Stop cancels the loop's context first and closes
// the connection second.
constexpr std::string_view kLinkModule = "运行驱动";
constexpr std::string_view kHealthModule = "健康检查";

// Largest message in bytes for a limit in MiB, within what gRPC's int settings can hold.
int MessageLimit(int mib) {
  // Widened to 64 bits before multiplying: 2048 MiB is 2147483648, one above INT_MAX, and is
  // clamped to 2147483647. A negative limit becomes 0, so -1 does not turn into gRPC's
  // "unlimited".
  int64_t bytes = static_cast<int64_t>(mib) * 1048576;
  return static_cast<int>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

std::string_view GrpcCodeName(grpc::StatusCode c) {
  // Indexed by the numeric gRPC code, so the order must stay that of the enum: 14 gives
  // "Unavailable". A code outside the table, negative ones included, reads "Unknown".
  static constexpr std::string_view kNames[] = {
      "OK",           "Canceled",           "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied",  "ResourceExhausted", "FailedPrecondition", "Aborted",       "OutOfRange",
      "Unimplemented", "Internal",          "Unavailable",       "DataLoss",         "Unauthenticated"};
  auto i = static_cast<size_t>(c);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

base::Code CodeOf(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::CANCELLED: return base::Code::kCanceled;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return base::Code::kDeadlineExceeded;
    case grpc::StatusCode::UNAVAILABLE: return base::Code::kUnavailable;
    case grpc::StatusCode::NOT_FOUND: return base::Code::kNotFound;
    case grpc::StatusCode::INVALID_ARGUMENT: return base::Code::kInvalidArgument;
    // Codes without a case keep their name only in the text FromGrpc builds: PERMISSION_DENIED
    // becomes kUnknown with "code = PermissionDenied".
    default: return base::Code::kUnknown;
  }
}

}  // namespace

base::Context WithGroup(const base::Context& ctx) {
  std::string group = Cfg.GroupID.Load();
  return group.empty() ? ctx : logger::NewGroupContext(ctx, group);
}

base::Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return base::Status::Ok();
  return base::Status(CodeOf(s.error_code()),
                      fmt::format("rpc error: code = {} desc = {}", GrpcCodeName(s.error_code()), s.error_message()));
}

void SetDeadline(grpc::ClientContext& call, const base::Context& ctx) {
  if (auto d = ctx.Deadline()) {
    // The context's deadline is on its own clock, so the time left is carried over to the system
    // clock: 200 ms left becomes now + 200 ms. A deadline already past stays in the past, and the
    // call ends with DeadlineExceeded.
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - base::Context::Clock::now()));
  }
}

void Client::Connection::Track(grpc::ClientContext* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the same lock that Close holds, so a call is either in the list when Close walks
  // it or cancelled here. The pointer is not owned: the caller must Untrack it before the context
  // is destroyed.
  if (closed_) {
    ctx->TryCancel();
    return;
  }
  calls_.push_back(ctx);
}

void Client::Connection::Untrack(grpc::ClientContext* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // A context that Track turned away is not in the list, and removing it does nothing.
  calls_.erase(std::remove(calls_.begin(), calls_.end(), ctx), calls_.end());
}

bool Client::Connection::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool Client::Connection::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  closed_ = true;
  // Cancelling under the lock keeps the contexts alive, since an owner's Untrack has to wait. The
  // entries stay listed for their owners to remove.
  for (grpc::ClientContext* c : calls_) c->TryCancel();
  return true;
}

Client::Client(Metrics* metrics, HandlerLimits handlers)
    : metrics_(metrics), handlers_(std::make_unique<HandlerPool>(handlers)), inflight_(std::make_unique<InFlight>()) {}

// The order matters: Stop cancels what is open, and the wait for unary calls comes last so that
// one begun by a handler still running is counted too.
Client::~Client() {
  Stop();
  handlers_.reset();      // waits for request handlers still running
  inflight_->WaitNone();  // unary calls: cancelled by Stop, so their callbacks come promptly
}

// The returned reference keeps the connection alive even if a new cycle replaces it meanwhile. It
// is null before the first connect, and may be a connection that is already closed.
std::shared_ptr<Client::Connection> Client::connection() const { return conn_.load(); }

void Client::Start(App* app, std::shared_ptr<Driver> driver) {
  app_ = app;
  driver_ = std::move(driver);
  streamCount_.store(0);
  start();
}

void Client::start() {
  auto [ctx, cancel] = WithGroup(logger::NewModuleContext(base::Context(), kLinkModule)).WithCancel();
  // Set before the thread starts; Stop takes an empty cancelLoop_ to mean that the link was never
  // started.
  cancelLoop_ = cancel;
  loop_ = std::thread([this, ctx = ctx] {
    while (!ctx.Done()) {
      auto wait = Cfg.DriverGrpc.WaitTime;
      base::Status err = run(ctx);
      if (!err.ok()) logger::Default().ErrorContext(ctx, "{}", err.message());
      // The pause follows every cycle, failed or not, so a manager that is down is not hammered
      // with connects. Cancelling the loop cuts it short.
      if (ctx.WaitFor(wait)) break;
    }
  });
}

void Client::Stop() {
  if (stopped_.exchange(true) || !cancelLoop_) return;
  base::Context ctx = WithGroup(logger::NewModuleContext(base::Context(), kLinkModule));
  logger::InfoContext(ctx, "停止驱动管理连接");
  // Cancelled before the close, so that the loop finds its context ended when the connection goes
  // and does not begin another cycle.
  cancelLoop_();
  close();
  if (loop_.joinable()) loop_.join();
}

base::Status Client::run(const base::Context& loop) {
  if (base::Status st = connManager(); !st.ok()) return st;
  auto [cycle, cancel] = loop.WithCancel();
  std::vector<std::thread> workers;
  base::Status started = startStream(cycle, workers);
  // Blocks for the life of the cycle. When a worker could not be started it is skipped, but the
  // cleanup below still runs for the workers that were.
  if (started.ok()) healthCheck(cycle);
  // Cancel, close, join, in this order: the workers' context has ended before their calls are
  // cancelled, and the join needs both. A thread left unjoined would terminate the process when
  // the vector is destroyed.
  cancel();
  close();
  for (std::thread& t : workers) t.join();
  // Connections the unary calls of earlier cycles let go of on gRPC threads end here.
  inflight_->TakeRetired();
  return started;
}

base::Status Client::connManager() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  const DriverGrpcConfig& g = Cfg.DriverGrpc;
  base::Context ctx = WithGroup(logger::NewModuleContext(base::Context(), kLinkModule));
  logger::InfoContext(ctx, "连接driver: 配置={}", FormatDriverGrpc(g));
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(MessageLimit(g.Limit));
  args.SetMaxReceiveMessageSize(MessageLimit(g.Limit));
  // A channel of its own subchannels: each link cycle really opens a new connection instead of
  // inheriting the previous channel's connection and its back-off.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const std::string target = fmt::format("{}:{}", g.Host, g.Port);
  auto credentials = ChannelCredentials(g.TLS, target);
  if (!credentials) return base::Wrapf(credentials.error(), "grpc.Dial error: {}", credentials.error().message());
  auto conn = std::make_shared<Connection>();
  // Creating a channel does not wait for a connection, so an unreachable manager still gives Ok
  // here and shows up as failing streams and health checks.
  conn->channel = grpc::CreateCustomChannel(target, *credentials, args);
  if (!conn->channel) return base::Errorf("grpc.Dial error: {}", "channel not created");
  conn->stub = DriverService::NewStub(conn->channel);
  // Stored last, so readers see a connection only with its channel and stub in place. On an error
  // above, the previous one stays.
  conn_.store(std::move(conn));
  return base::Status::Ok();
}

void Client::close() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  // The closed connection is left in conn_ until connManager replaces it, so a non-null pointer
  // does not mean an open link.
  std::shared_ptr<Connection> conn = conn_.load();
  if (!conn) return;
  if (!conn->Close()) logger::Errorf("关闭grpc连接. {}", "connection already closed");
}

void Client::healthCheck(const base::Context& cycle) {
  using Clock = std::chrono::steady_clock;
  base::Context ctx = WithGroup(logger::NewModuleContext(cycle, kHealthModule));
  logger::InfoContext(ctx, "健康检查: 启动");
  // The stream count is first compared after this delay, which gives streams time to open: a 30 ms
  // wait with Retry 3 gives 90 ms. With Retry 0 there is practically no grace.
  auto nextCheck = Clock::now() + Cfg.DriverGrpc.WaitTime * Cfg.DriverGrpc.Health.Retry;
  bool handshakeLogged = false;
  for (bool first = true;; first = false) {
    // The first pass runs without waiting; later ones wait first, and a cancelled cycle ends the
    // wait early.
    if ((!first && cycle.WaitFor(Cfg.DriverGrpc.WaitTime)) || cycle.Done()) {
      logger::InfoContext(ctx, "健康检查: 停止");
      return;
    }
    // Built anew for each pass, so the log lines carry a group id that changed during the cycle.
    base::Context pass = WithGroup(logger::NewModuleContext(cycle, kHealthModule));
    logger::DebugContext(pass, "健康检查: 开始");
    bool good = false;
    const int retry = Cfg.DriverGrpc.Health.Retry;
    // Retry counts the repeats after the first attempt: Retry 1 runs r = 1 and 0, logged as
    // attempts 1 and 2.
    for (int r = retry; r >= 0; --r) {
      HealthCheckResponse resp;
      grpc::Status st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection");
      if (auto conn = connection()) {
        HealthCheckRequest req;
        req.set_service(Cfg.ServiceID);
        req.set_projectid(Cfg.Project);
        req.set_driverid(Cfg.Driver.ID);
        grpc::ClientContext call;
        auto [deadline_ctx, cancel] = cycle.WithTimeout(Cfg.DriverGrpc.Health.RequestTime);
        // This call is not registered with the connection, so closing does not cancel it; the
        // request time bounds it, also while Stop waits for the loop.
        SetDeadline(call, deadline_ctx);
        st = conn->stub->HealthCheck(&call, req, &resp);
        cancel();
      }
      if (!st.ok()) {
        if (!handshakeLogged && Cfg.DriverGrpc.TLS.Enable && IsHandshakeFailure(st)) {
          // Once per link attempt: what the operator must mend is the certificates, not the network.
          handshakeLogged = true;
          const std::string where = fmt::format("{}:{}", Cfg.DriverGrpc.Host, Cfg.DriverGrpc.Port);
          logger::Default().ErrorContext(pass, "{}", tls::HandshakeError("driverGrpc", where, st.error_message()));
        }
        logger::Default().ErrorContext(logger::NewErrorContext(pass, FromGrpc(st)), "健康检查: 健康检查第 {} 次错误",
                                       retry - r + 1);
        good = false;
        if (cycle.WaitFor(Cfg.DriverGrpc.WaitTime)) break;
        continue;
      }
      if (resp.status() == HealthCheckResponse::SERVING) {
        logger::DebugContext(pass, "健康检查: 正常");
        // Errors reported by a serving manager are only logged; they do not end the cycle.
        for (const Error& e : resp.errors()) {
          logger::Default().ErrorContext(pass, "健康检查: code={},错误={}", Error_ErrorCode_Name(e.code()), e.message());
        }
        good = true;
      } else if (resp.status() == HealthCheckResponse::SERVICE_UNKNOWN) {
        logger::Default().ErrorContext(pass, "健康检查: 服务端未找到本驱动服务");
        good = false;
      } else {
        // Any other status, such as NOT_SERVING, keeps the link: the manager answered, and
        // reconnecting is kept for failed calls and an unknown service.
        good = true;
      }
      // Only failed calls are retried; an answer of whatever status settles the pass.
      break;
    }
    // Returning is what triggers the rebuild: run closes this cycle and the loop starts the next.
    if (!good) return;
    if (Clock::now() > nextCheck) {
      nextCheck = Clock::now() + Cfg.DriverGrpc.WaitTime * Cfg.DriverGrpc.Health.Retry;
      int32_t count = streamCount_.load();
      logger::DebugContext(pass, "健康检查: 找到流数量={}", count);
      // A stream that is away between two comparisons goes unnoticed; one missing at this moment,
      // 6 of 7, ends the cycle for all of them.
      if (count < kStreamTotal) {
        logger::Default().ErrorContext(pass, "健康检查: 找到流数量不匹配,应为={},实际为={}", kStreamTotal, count);
        return;
      }
    }
  }
}

}  // namespace driver
