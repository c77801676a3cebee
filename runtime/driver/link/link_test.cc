// The link against an in-process driver manager over real gRPC on loopback: requests and replies on
// the seven streams, start requests, the failure guard, the unary calls, and the link's life cycle
// (health passes, rebuilding, reopening streams, no thread left behind).
#include "runtime/driver/link/link.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "runtime/driver/config.h"
#include "runtime/logger/logger.h"
#include "runtime/logger/test_support.h"
#include "test/fakes/null_app.h"
#include "test/fakes/scripted_driver.h"
#include "test/fakes/slow_build.h"
#include "tools/manager-sim/manager.h"

namespace driver {
namespace {

using namespace std::chrono_literals;
using managersim::Health;
using managersim::Manager;
using managersim::Stream;
using ::testing::HasSubstr;

constexpr auto kWait = 10s * fakes::kSlowBuild;

// A gate a scripted driver operation waits at until the test opens it (or kWait passes).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The process's threads that bear its own name: the link's threads and the test's. gRPC names its own
// threads, and its pools grow and shrink with load (under ThreadSanitizer they grow), so they are not ours
// to count.
size_t ThreadCount() {
  const std::string own = ReadLine("/proc/self/comm");
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      n += ReadLine(std::string("/proc/self/task/") + e->d_name + "/comm") == own;
    }
    closedir(d);
  }
  return n;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Cfg;
    Cfg.ServiceID = "svc-1";
    Cfg.Project = "消防";
    Cfg.Driver = {"drv-1", "ab"};
    Cfg.GroupID.Store("");
    Cfg.DriverGrpc = {"127.0.0.1", 0, {300ms * fakes::kSlowBuild, 1}, 30ms * fakes::kSlowBuild, 5s, 4};
    logger::SetDefault(logger::NewLogger(sink_, false, 5));
  }
  void TearDown() override {
    client_.reset();
    manager_.reset();
    Cfg = saved_;
    logger::SetDefault(logger::NewLogger(std::make_shared<logger::testing::CaptureSink>(), false, 4));
  }

  void StartManager(managersim::Options options = {}) {
    auto m = Manager::Start(std::move(options));
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(m).value();
    Cfg.DriverGrpc.Port = manager_->port();
  }
  void StartClient(HandlerLimits limits = {}) {
    client_ = std::make_unique<Client>(nullptr, limits);
    client_->Start(&app_, driver_);
  }
  void StartLinked(HandlerLimits limits = {}) {
    StartManager();
    StartClient(limits);
    ASSERT_TRUE(manager_->WaitOpenStreams(kStreamTotal, kWait));
  }
  size_t Lines(std::string_view text) {
    size_t n = 0;
    for (const std::string& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitLines(std::string_view text, size_t n) {
    return WaitUntil([&] { return Lines(text) >= n; });
  }
  std::string Body(Stream s, managersim::Request r) {
    auto reply = manager_->Call(s, r, kWait);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? reply->body : "";
  }

  Config saved_;
  std::shared_ptr<logger::testing::CaptureSink> sink_ = std::make_shared<logger::testing::CaptureSink>();
  fakes::NullApp app_;
  std::shared_ptr<fakes::ScriptedDriver> driver_ = std::make_shared<fakes::ScriptedDriver>();
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Client> client_;
};

TEST_F(LinkTest, StreamsCarryTheIdentityAsHexMetadata) {
  Cfg.Driver.Name = "消防";
  StartLinked();
  // The manager counts a stream once its call arrives, the link once it has seen the call connected.
  EXPECT_TRUE(WaitUntil([&] { return client_->StreamCount() == kStreamTotal; })) << client_->StreamCount();
  for (int s = 0; s < managersim::kStreamCount; ++s) {
    auto md = manager_->Metadata(static_cast<Stream>(s));
    ASSERT_TRUE(md);
    EXPECT_EQ(md->serviceId, "svc-1");
    EXPECT_EQ(md->projectId, "消防");
    EXPECT_EQ(md->driverId, "drv-1");
    EXPECT_EQ(md->driverName, "消防");
  }
  EXPECT_GE(Lines("执行指令: stream连接成功"), 1u);
}

TEST_F(LinkTest, RequestsReachTheDriverAndRepliesCarryTheirDocument) {
  driver_->run = [](const base::Context&, const std::string& cmd) -> base::Result<entity::Any> {
    if (cmd == "fail") return base::Errorf("X");
    return entity::Any(entity::AnyMap{{"ok", true}});
  };
  driver_->debug = [](const base::Context&, const std::string& body) -> base::Result<entity::Any> {
    return entity::Any(body);
  };
  driver_->batch_run = [](const base::Context&, const std::string&) -> base::Result<entity::Any> {
    return entity::Any(std::numeric_limits<double>::quiet_NaN());
  };
  driver_->schema = [] { return base::Result<std::string>(std::string("{\"a\":\"b\"}\n\t")); };
  StartLinked();

  struct Case {
    const char* name;
    Stream stream;
    managersim::Request request;
    std::string body;
  };
  const Case cases[] = {
      {"run ok", Stream::kRun, {.tableId = "T", .id = "D", .serialNo = "S1", .command = "go"},
       R"({"code":200,"error":"","result":{"ok":true}})"},
      {"run error", Stream::kRun, {.tableId = "T", .id = "D", .serialNo = "S2", .command = "fail"},
       R"({"code":400,"error":"X","result":null})"},
      {"write tag", Stream::kWriteTag, {.tableId = "T", .id = "D", .command = "w"},
       R"({"code":200,"error":"","result":null})"},
      {"debug echoes", Stream::kDebug, {.data = "ping"}, R"({"code":200,"error":"","result":"ping"})"},
      {"schema as one string", Stream::kSchema, {}, R"({"code":200,"error":"","result":"{\"a\":\"b\"}\n\t"})"},
      {"value that cannot be written", Stream::kBatchRun, {.tableId = "T", .ids = {"a", "b"}}, ""},
      {"proxy headers not JSON", Stream::kHttpProxy, {.data = "x", .type = "GET", .headers = "{"},
       R"({"code":400,"error":"httpProxy流错误:)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = Body(c.stream, c.request);
    if (std::string_view(c.name) == "proxy headers not JSON") {
      EXPECT_THAT(body, ::testing::StartsWith(c.body));
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
  Body(Stream::kHttpProxy, {.data = "body", .type = "POST", .headers = R"({"Accept":["a","b"]})"});

  std::vector<fakes::ScriptedDriver::Call> calls = driver_->Calls();
  ASSERT_EQ(calls.size(), 7u);  // the bad proxy headers never reach the driver
  EXPECT_EQ(calls[0].op, "Run");
  EXPECT_EQ(calls[0].table, "T");
  EXPECT_EQ(calls[0].id, "D");
  EXPECT_EQ(calls[0].serial_no, "S1");
  EXPECT_EQ(calls[5].op, "BatchRun");
  EXPECT_EQ(calls[5].ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls[6].op, "HttpProxy");
  EXPECT_EQ(calls[6].table, "POST");
  EXPECT_EQ(calls[6].headers, (HeaderMap{{"Accept", {"a", "b"}}}));
  EXPECT_GE(Lines("执行指令: 设备表=T,设备=D,指令=go"), 1u);
  EXPECT_GE(Lines("批量执行指令: 设备表=T,设备=[a b],指令="), 1u);
}

TEST_F(LinkTest, AThrowingDriverFailsOnlyItsRequest) {
  driver_->run = [](const base::Context&, const std::string& cmd) -> base::Result<entity::Any> {
    if (cmd == "boom") throw std::runtime_error("index out of range");
    return entity::Any(int64_t{1});
  };
  driver_->schema = []() -> base::Result<std::string> { throw std::logic_error("schema broke"); };
  StartLinked();
  EXPECT_EQ(Body(Stream::kRun, {.command = "boom"}), R"({"code":400,"error":"index out of range","result":null})");
  EXPECT_EQ(Body(Stream::kSchema, {}), R"({"code":400,"error":"schema broke","result":null})");
  EXPECT_EQ(Body(Stream::kRun, {.command = "fine"}), R"({"code":200,"error":"","result":1})");
  EXPECT_GE(Lines("执行指令: 驱动操作异常: index out of range"), 1u);
}

TEST_F(LinkTest, RepliesLeaveInAnyOrderWithTheirRequestIds) {
  driver_->run = [](const base::Context&, const std::string& cmd) -> base::Result<entity::Any> {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(cmd)));
    return entity::Any(cmd);
  };
  StartLinked();
  std::vector<std::string> ids;
  for (const char* delay : {"400", "200", "0"}) {
    auto id = manager_->Send(Stream::kRun, {.command = delay});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  std::vector<std::string> bodies(ids.size());
  for (size_t i = ids.size(); i-- > 0;) {  // the fastest first
    auto reply = manager_->WaitReply(ids[i], kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request, ids[i]);
    bodies[i] = reply->body;
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"code":200,"error":"","result":"400"})",
                                              R"({"code":200,"error":"","result":"200"})",
                                              R"({"code":200,"error":"","result":"0"})"}));
}

TEST_F(LinkTest, StartRequestsFillTheCachesAndSwitchTheLevelFirst) {
  // Written on the handler's thread; the reply that orders it before the check travels over a socket.
  std::atomic<bool> debug_when_started = false;
  driver_->start = [&](const base::Context& ctx, const std::string&) {
    debug_when_started = logger::IsLevelEnabled(5);
    (void)ctx;
    return base::Status();
  };
  logger::SetDefault(logger::NewLogger(sink_, false, 4));
  Cfg.GroupID.Store("g0");
  StartLinked();

  const std::string both = R"({"id":"i","debug":true,"tables":[{"id":"T1","devices":[{"id":"D"}]},
                               {"id":"T2","devices":[{"id":"D"},{"id":"E"}]}]})";
  EXPECT_EQ(Body(Stream::kStart, {.config = both}), R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(debug_when_started);
  EXPECT_EQ(Cfg.GroupID.Load(), "g0");  // no groupId keeps the old one
  auto t = client_->Tables();
  EXPECT_EQ(t->table.at("D"), "T2");
  EXPECT_EQ(t->tables.at("D"), (std::vector<std::string>{"T1", "T2"}));

  EXPECT_EQ(Body(Stream::kStart, {.config = R"({"groupId":"g1","debug":false,"tables":[{"id":"T2","devices":[{"id":"D"}]}]})"}),
            R"({"code":200,"error":"","result":null})");
  EXPECT_FALSE(logger::IsLevelEnabled(5));
  EXPECT_EQ(Cfg.GroupID.Load(), "g1");
  t = client_->Tables();
  EXPECT_EQ(t->table.at("D"), "T2");
  EXPECT_EQ(t->tables.at("D"), (std::vector<std::string>{"T2"}));
  EXPECT_EQ(t->table.count("E"), 0u);

  // A configuration that does not decode: 400 with the reader's text; driver, caches and group untouched.
  size_t starts = driver_->Calls().size();
  std::string body = Body(Stream::kStart, {.config = R"({"tables":"no"})"});
  EXPECT_THAT(body, HasSubstr(R"("code":400)"));
  EXPECT_THAT(body, ::testing::Not(HasSubstr(R"("error":"")")));
  EXPECT_EQ(driver_->Calls().size(), starts);
  EXPECT_EQ(client_->Tables(), t);
  EXPECT_EQ(Cfg.GroupID.Load(), "g1");
}

TEST_F(LinkTest, UnaryCallsValidateSendAndReadTheAnswer) {
  StartLinked();
  base::Context ctx;
  struct Refused {
    const char* name;
    std::function<base::Status()> call;
    std::string error;
  };
  base::json::Value target;
  const Refused refused[] = {
      {"event without id", [&] { return client_->WriteEvent(ctx, {"T", "", "E"}); }, "表、设备或事件ID为空"},
      {"log without serial", [&] { return client_->RunLog(ctx, {}); }, "流水号为空"},
      {"update without record", [&] { return client_->UpdateTableData(ctx, "T", "", {}, nullptr); }, "表或记录id为空"},
      {"find without device", [&] { return client_->FindDevice(ctx, "T", "", target); }, "设备ID为空"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call().message(), r.error);
  }
  EXPECT_TRUE(manager_->Events().empty());
  EXPECT_TRUE(manager_->TableQueries().empty());

  ASSERT_TRUE(client_->WriteEvent(ctx, {"T", "D", "E", 1700000000000, entity::Any("x")}).ok());
  ASSERT_TRUE(client_->RunLog(ctx, {"S1", "Success", 5, "发送成功"}).ok());
  base::json::Value answer;
  manager_->SetUpdateResult(R"({"n":1})");
  ASSERT_TRUE(client_->UpdateTableData(ctx, "T", "R", {{"a", entity::Any(int64_t{2})}}, &answer).ok());
  EXPECT_THAT(manager_->Events(), ::testing::ElementsAre(R"({"table":"T","id":"D","eventId":"E","time":1700000000000,"data":"x"})"));
  EXPECT_THAT(manager_->CommandLogs(), ::testing::ElementsAre(R"({"serialNo":"S1","status":"Success","time":5,"desc":"发送成功"})"));
  EXPECT_THAT(manager_->TableUpdates(), ::testing::ElementsAre(R"({"table":"T","id":"R","data":{"a":2}})"));

  manager_->SetRecord("", "D9", R"({"name":"泵房"})");
  ASSERT_TRUE(client_->FindDevice(ctx, "", "D9", target).ok());  // an empty table still asks
  ASSERT_EQ(manager_->TableQueries().size(), 1u);
  EXPECT_EQ(manager_->TableQueries()[0].projectId, "消防");
  EXPECT_EQ(manager_->TableQueries()[0].tableDataId, "D9");

  manager_->SetUnaryFailure("100% 失败");
  EXPECT_EQ(client_->FindDevice(ctx, "T", "D9", target).message(), "100% 失败");
  EXPECT_EQ(client_->WriteEvent(ctx, {"T", "D", "E"}).message(), "100% 失败");

  Client unlinked;  // never started: no connection
  EXPECT_EQ(unlinked.WriteEvent(ctx, {"T", "D", "E"}).message(), "驱动管理连接未建立");
  EXPECT_EQ(unlinked.RunLog(ctx, {"S1"}).message(), "驱动管理连接未建立");
}

// A manager that accepts each call and never answers: every call ends by its deadline, the configured
// one or the caller's when that is earlier, with the deadline's error.
TEST_F(LinkTest, UnaryCallsEndByTheirDeadlineWhenTheManagerNeverAnswers) {
  StartLinked();
  const auto bound = 200ms * fakes::kSlowBuild;
  base::json::Value target;
  struct Case {
    const char* name;
    managersim::Unary method;
    std::function<base::Status(const base::Context&)> call;
  };
  const Case cases[] = {
      {"event", managersim::Unary::kEvent,
       [&](const base::Context& ctx) { return client_->WriteEvent(ctx, {"T", "D", "E"}); }},
      {"command log", managersim::Unary::kCommandLog,
       [&](const base::Context& ctx) { return client_->RunLog(ctx, {"S1", "Success", 5, "发送成功"}); }},
      {"table update", managersim::Unary::kUpdateTableData,
       [&](const base::Context& ctx) { return client_->UpdateTableData(ctx, "T", "R", {}, nullptr); }},
      {"table lookup", managersim::Unary::kFindTableData,
       [&](const base::Context& ctx) { return client_->FindDevice(ctx, "T", "D9", target); }},
  };
  for (const Case& c : cases) {
    manager_->HoldUnary(c.method, true);
    struct Deadline {
      const char* source;
      std::chrono::nanoseconds configured;
      std::optional<std::chrono::nanoseconds> caller;
    };
    for (const Deadline& d : {Deadline{"driverGrpc.callTimeout", bound, std::nullopt},
                              Deadline{"the caller's, earlier", 1h, bound}}) {
      SCOPED_TRACE(std::string(c.name) + " / " + d.source);
      Cfg.DriverGrpc.CallTimeout = d.configured;
      base::Context ctx;
      std::function<void()> cancel = [] {};
      if (d.caller) std::tie(ctx, cancel) = base::Context().WithTimeout(*d.caller);
      auto begun = std::chrono::steady_clock::now();
      base::Status st = c.call(ctx);
      auto took = std::chrono::steady_clock::now() - begun;
      cancel();
      EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded) << st.message();
      EXPECT_THAT(st.message(), HasSubstr("rpc error: code = DeadlineExceeded"));
      EXPECT_LT(took, bound + kWait);
    }
    manager_->HoldUnary(c.method, false);
  }
  // Every held call ended on the manager's side too, and the manager has seen each call twice.
  EXPECT_TRUE(manager_->WaitHeldCalls(0, kWait));
  EXPECT_EQ(manager_->Events().size(), 2u);
  EXPECT_EQ(manager_->TableQueries().size(), 2u);
}

TEST_F(LinkTest, ClosingTheLinkCancelsTheCallsInFlight) {
  Cfg.DriverGrpc.CallTimeout = 1h;  // only the close can end them
  StartLinked();
  manager_->HoldUnary(managersim::Unary::kEvent, true);
  manager_->HoldUnary(managersim::Unary::kCommandLog, true);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Status> events;  // every outcome handed to `done`
  client_->WriteEventAsync(base::Context(), {"T", "D", "E"}, [&](base::Status st) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(st));
    cv.notify_all();
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(events.empty());  // returned without waiting for the manager
  }
  base::Status log;
  std::thread logger_thread([&] { log = client_->RunLog(base::Context(), {"S1", "Success", 5, "x"}); });
  ASSERT_TRUE(manager_->WaitHeldCalls(2, kWait));

  client_->Stop();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].code(), base::Code::kCanceled) << events[0].message();
    EXPECT_THAT(events[0].message(), HasSubstr("rpc error: code = Canceled"));
  }
  logger_thread.join();
  EXPECT_EQ(log.code(), base::Code::kCanceled) << log.message();
  EXPECT_EQ(client_->WriteEvent(base::Context(), {"T", "D", "E"}).message(), "驱动管理连接未建立");  // closed now
  client_.reset();  // waits for every call's completion
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(manager_->WaitHeldCalls(0, kWait));
}

// Starts are served on the start stream's own worker, one at a time in arrival order: the later of two
// starts sent back to back wins both in the driver and in the device → table cache, and neither waits
// behind a run request that holds the only handler.
TEST_F(LinkTest, StartsApplyOneAtATimeInArrivalOrderOnTheirOwnWorker) {
  // On the heap, held by the driver's operations: a handler may still be leaving Wait when the test body ends
  // (the reply that tells the test went out through gRPC, an order race checkers cannot see).
  auto run_gate = std::make_shared<Gate>(), first_start_gate = std::make_shared<Gate>();
  driver_->run = [run_gate](const base::Context&, const std::string&) -> base::Result<entity::Any> {
    run_gate->Wait();
    return entity::Any();
  };
  std::mutex mu;
  int starting = 0, most_at_once = 0;
  std::string applied;  // the configuration of the last start the driver finished
  driver_->start = [&, first_start_gate](const base::Context&, const std::string& config) {
    {
      std::lock_guard<std::mutex> lock(mu);
      most_at_once = std::max(most_at_once, ++starting);
    }
    if (config.find("\"first\"") != std::string::npos) first_start_gate->Wait();
    std::lock_guard<std::mutex> lock(mu);
    --starting;
    applied = config;
    return base::Status();
  };
  Cfg.DriverGrpc.Health.Retry = 100;  // one cycle throughout: a rebuilt link would lose the requests in hand
  StartLinked({.threads = 1, .queue = 0});
  auto run = manager_->Send(Stream::kRun, {.command = "slow"});
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitUntil([&] { return driver_->Calls().size() == 1; }));

  const std::string first = R"({"id":"first","tables":[{"id":"T1","devices":[{"id":"D"}]}]})";
  const std::string second = R"({"id":"second","tables":[{"id":"T2","devices":[{"id":"D"}]}]})";
  auto a = manager_->Send(Stream::kStart, {.config = first});
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitUntil([&] { return driver_->Calls().size() == 2; }));  // the first start is in the driver
  auto b = manager_->Send(Stream::kStart, {.config = second});
  ASSERT_TRUE(b);
  first_start_gate->Open();
  for (const std::string& id : {*a, *b}) {
    auto reply = manager_->WaitReply(id, kWait);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, R"({"code":200,"error":"","result":null})");
  }
  std::vector<fakes::ScriptedDriver::Call> calls = driver_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].arg, first);
  EXPECT_EQ(calls[2].arg, second);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(most_at_once, 1);
    EXPECT_EQ(applied, second);
  }
  EXPECT_EQ(client_->Tables()->table.at("D"), "T2");

  run_gate->Open();
  auto reply = manager_->WaitReply(*run, kWait);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, R"({"code":200,"error":"","result":null})");
}

// Requests beyond the handlers' bound (threads running, then the queue) are answered at once with the
// reason; those within it are served once a handler is free.
TEST_F(LinkTest, RequestsBeyondTheHandlerBoundAreAnsweredAtOnce) {
  auto gate = std::make_shared<Gate>();  // outlives the test body, as above
  driver_->run = [gate](const base::Context&, const std::string& cmd) -> base::Result<entity::Any> {
    gate->Wait();
    return entity::Any(cmd);
  };
  Cfg.DriverGrpc.Health.Retry = 100;  // one cycle throughout: a rebuilt link would lose the requests in hand
  StartLinked({.threads = 1, .queue = 1});
  auto running = manager_->Send(Stream::kRun, {.command = "1"});
  ASSERT_TRUE(running);
  ASSERT_TRUE(WaitUntil([&] { return driver_->Calls().size() == 1; }));
  auto queued = manager_->Send(Stream::kRun, {.command = "2"});
  ASSERT_TRUE(queued);
  // Answered while the gate is still shut; the bound is shared by every stream.
  const std::string busy = R"({"code":400,"error":"驱动繁忙: 请求队列已满: 1个处理中, 1个等待","result":null})";
  EXPECT_EQ(Body(Stream::kRun, {.command = "3"}), busy);
  EXPECT_EQ(Body(Stream::kDebug, {.data = "d"}), busy);
  gate->Open();
  for (const auto& [id, body] : {std::pair{*running, "1"}, std::pair{*queued, "2"}}) {
    auto reply = manager_->WaitReply(id, kWait);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, std::string(R"({"code":200,"error":"","result":")") + body + "\"}");
  }
  EXPECT_EQ(Body(Stream::kRun, {.command = "4"}), R"({"code":200,"error":"","result":"4"})");
  EXPECT_GE(Lines("执行指令: 请求未能处理"), 1u);
}

// A thread that cannot be started refuses only the task that needed it, and a task that throws ends only
// itself; the pool goes on serving.
TEST(HandlerPoolTest, ThreadFailuresAndThrowingTasksDoNotEndThePool) {
  std::atomic<int> spawns = 0;
  HandlerPool pool({.threads = 4, .queue = 4, .idle = 10s}, [&](std::function<void()> body) {
    if (spawns++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  std::atomic<int> ran = 0;
  base::Status st = pool.Run([&] { ++ran; });
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("无法创建处理线程"));
  EXPECT_TRUE(pool.Run([] { throw std::runtime_error("handler broke"); }).ok());
  EXPECT_TRUE(pool.Run([&] { ++ran; }).ok());
  EXPECT_TRUE(WaitUntil([&] { return ran == 1; }));
}

// How the link lives: which manager behaviour keeps the cycle and which rebuilds it.
TEST_F(LinkTest, ManagerDownFromTheStartRetriesWithNewConnections) {
  StartManager();
  int port = manager_->port();
  manager_.reset();  // nothing listens there now
  Cfg.DriverGrpc.Port = port;
  StartClient();
  ASSERT_TRUE(WaitLines("连接driver: 配置=", 3));
  EXPECT_GE(Lines("执行指令: stream创建错误"), 2u);
  EXPECT_GE(Lines("健康检查: 健康检查第 2 次错误"), 1u);
  EXPECT_EQ(Lines("健康检查: 健康检查第 3 次错误"), 0u);  // Retry 1: two attempts a pass
  EXPECT_EQ(Lines("stream连接成功"), 0u);
  EXPECT_EQ(client_->StreamCount(), 0);
}

TEST_F(LinkTest, RetryZeroEndsTheCycleOnOneFailure) {
  Cfg.DriverGrpc.Health.Retry = 0;
  StartManager();
  int port = manager_->port();
  manager_.reset();
  Cfg.DriverGrpc.Port = port;
  StartClient();
  ASSERT_TRUE(WaitLines("连接driver: 配置=", 3));
  EXPECT_EQ(Lines("健康检查: 健康检查第 2 次错误"), 0u);
}

TEST_F(LinkTest, NotServingKeepsTheCycleServiceUnknownRebuildsIt) {
  StartLinked();
  manager_->SetHealth(Health::kNotServing);
  int checks = manager_->HealthChecks();
  ASSERT_TRUE(WaitUntil([&] { return manager_->HealthChecks() >= checks + 5; }));
  EXPECT_EQ(Lines("连接driver: 配置="), 1u);
  EXPECT_EQ(manager_->Opens(Stream::kRun), 1);

  manager_->SetHealth(Health::kServing, {{2, "run broke"}});
  ASSERT_TRUE(WaitLines("健康检查: code=Run,错误=run broke", 1));
  EXPECT_EQ(Lines("连接driver: 配置="), 1u);

  manager_->SetHealth(Health::kServiceUnknown);
  ASSERT_TRUE(WaitLines("健康检查: 服务端未找到本驱动服务", 1));
  manager_->SetHealth(Health::kServing);
  ASSERT_TRUE(WaitUntil([&] {
    for (int s = 0; s < managersim::kStreamCount; ++s) {
      if (manager_->Opens(static_cast<Stream>(s)) < 2) return false;
    }
    return true;
  }));
  EXPECT_GE(Lines("连接driver: 配置="), 2u);
  ASSERT_TRUE(manager_->WaitOpenStreams(kStreamTotal, kWait));
  EXPECT_EQ(Body(Stream::kRun, {.command = "again"}), R"({"code":200,"error":"","result":null})");
}

TEST_F(LinkTest, AStreamClosedByTheManagerIsReopened) {
  Cfg.DriverGrpc.Health.Retry = 100;  // no stream check while the stream is away
  StartLinked();
  manager_->CloseStream(Stream::kDebug);
  ASSERT_TRUE(WaitUntil([&] { return manager_->Opens(Stream::kDebug) == 2; }));
  ASSERT_TRUE(manager_->WaitOpenStreams(kStreamTotal, kWait));
  EXPECT_EQ(manager_->Opens(Stream::kRun), 1);
  EXPECT_EQ(Lines("连接driver: 配置="), 1u);
  EXPECT_GE(Lines("调试: stream创建错误"), 1u);
  EXPECT_EQ(Body(Stream::kDebug, {.data = "d"}), R"({"code":200,"error":"","result":null})");
}

TEST_F(LinkTest, StreamsMissingAtACheckEndTheCycle) {
  Cfg.DriverGrpc.Health.Retry = 0;  // the stream count is checked in every pass
  StartLinked();
  manager_->RefuseStream(Stream::kSchema, true);
  manager_->CloseStream(Stream::kSchema);
  ASSERT_TRUE(WaitLines("健康检查: 找到流数量不匹配,应为=7,实际为=6", 1));
  ASSERT_TRUE(WaitLines("连接driver: 配置=", 2));
  manager_->RefuseStream(Stream::kSchema, false);
  ASSERT_TRUE(manager_->WaitOpenStreams(kStreamTotal, kWait));
}

TEST_F(LinkTest, NoThreadIsLeftBehindByLinkCycles) {
  StartManager();
  manager_->SetHealth(Health::kServiceUnknown);  // every pass ends the cycle
  {
    Client warm;  // lets gRPC start its own long-lived threads first
    warm.Start(&app_, driver_);
    ASSERT_TRUE(WaitLines("连接driver: 配置=", 2));
    warm.Stop();
  }
  size_t before = ThreadCount();
  size_t cycles = Lines("连接driver: 配置=");
  StartClient();
  ASSERT_TRUE(WaitLines("连接driver: 配置=", cycles + 20));
  client_->Stop();
  client_.reset();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 5s * fakes::kSlowBuild)) << ThreadCount() << " > " << before;
}

TEST_F(LinkTest, StopEndsTheLoopAndItsStreams) {
  StartLinked();
  client_->Stop();
  EXPECT_EQ(client_->StreamCount(), 0);
  EXPECT_TRUE(manager_->WaitOpenStreams(0, kWait));
  EXPECT_GE(Lines("停止驱动管理连接"), 1u);
  EXPECT_GE(Lines("通过上下文关闭stream检查"), 7u);
}

}  // namespace
}  // namespace driver
