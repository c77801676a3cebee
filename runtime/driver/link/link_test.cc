// The link against an in-process driver manager over real gRPC on loopback: requests and replies on
// the seven streams, start requests, the failure guard, the unary calls, and the link's life cycle
// (health passes, rebuilding, reopening streams, no thread left behind).
#include "runtime/driver/link/link.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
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
  void StartClient() {
    client_ = std::make_unique<Client>();
    client_->Start(&app_, driver_);
  }
  void StartLinked() {
    StartManager();
    StartClient();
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
  EXPECT_EQ(client_->StreamCount(), kStreamTotal);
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
