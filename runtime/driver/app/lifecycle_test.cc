// The lifecycle in process, against the stand-in driver manager: the link comes up, the data services
// pass through it, and a stop signal stops driver, link and transport in that order.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "runtime/driver/app/test_support.h"
#include "test/fakes/scripted_driver.h"
#include "test/fakes/slow_build.h"
#include "tools/manager-sim/manager.h"

namespace driver::testing {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(s));
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

// Records its Stop with the number of streams the manager sees open at that moment.
class RecordingDriver final : public fakes::ScriptedDriver {
 public:
  RecordingDriver(Recorder& rec, managersim::Manager& m) : rec_(rec), m_(m) {}
  base::Status Stop(const base::Context& ctx, App&) override {
    rec_.Add(fmt::format("driver stop, streams {}, deadline {}", m_.OpenStreams(), ctx.Deadline().has_value()));
    return base::Errorf("boom");
  }

 private:
  Recorder& rec_;
  managersim::Manager& m_;
};

class LifecycleTest : public AppFixture {
 protected:
  void SetUp() override {
    BlockStopSignals();  // before any thread of this test starts
    AppFixture::SetUp();
    auto m = managersim::Manager::Start({});
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(m).value();
    Cfg.ServiceID = "s1";
    Cfg.Driver = {"d1", "n1"};
    Cfg.DriverGrpc = {"127.0.0.1", manager_->port(), {300ms * fakes::kSlowBuild, 1}, 30ms * fakes::kSlowBuild, 5s, 4};
    // The app under test gets a transport whose clean-up is recorded with the manager's view of the link.
    app_ = std::make_unique<RuntimeApp>(mq::Transport{mq_, [this] {
                                          bool closed = manager_->WaitOpenStreams(0, 10s);
                                          rec_.Add(fmt::format("transport clean-up, link closed {}", closed));
                                        }},
                                        RuntimeApp::Options{.clock = &clock_});
  }
  void TearDown() override {
    app_.reset();
    manager_.reset();
    AppFixture::TearDown();
  }

  Recorder rec_;
  std::unique_ptr<managersim::Manager> manager_;
};

TEST_F(LifecycleTest, ServesThroughTheLinkThenStopsInOrder) {
  auto driver = std::make_shared<RecordingDriver>(rec_, *manager_);
  int sig = 0;
  std::thread run([&] { sig = app_->Lifecycle(driver); });
  ASSERT_TRUE(manager_->WaitOpenStreams(managersim::kStreamCount, 20s));
  // The link counts a stream once its opening returns, a moment after the manager saw it.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (app_->counters().Render().find("gbt_link_up 1\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }

  entity::Event ev{.Table = "t1", .ID = "d1", .EventID = "e1", .UnixTime = 1, .Data = {}};
  EXPECT_TRUE(app_->WriteEvent(base::Context(), ev).ok());
  entity::Log log{.SerialNo = "sn1", .Status = "Success"};
  EXPECT_TRUE(app_->RunLog(base::Context(), log).ok());
  EXPECT_TRUE(app_->UpdateTableData(base::Context(), "t1", "d1", {{"k", 1}}).ok());
  manager_->SetRecord("t1", "d1", R"({"id":"d1","name":"pump"})");
  base::json::Value found;
  ASSERT_TRUE(app_->FindDevice(base::Context(), "t1", "d1", found).ok());
  EXPECT_EQ(base::json::Marshal(found).value(), R"({"id":"d1","name":"pump"})");
  manager_->SetUnaryFailure("拒绝");
  EXPECT_EQ(app_->UpdateTableData(base::Context(), "t1", "d1", {}).message(), "拒绝");
  EXPECT_EQ(app_->WriteEvent(base::Context(), ev).message(), "拒绝");
  manager_->SetUnaryFailure(std::nullopt);
  EXPECT_EQ(manager_->Events().size(), 2u);
  EXPECT_EQ(manager_->CommandLogs().size(), 1u);
  EXPECT_EQ(manager_->TableUpdates().size(), 2u);

  const std::string metrics = app_->counters().Render();
  for (const char* want : {"gbt_link_up 1\n", "gbt_link_streams_open 7\n", "gbt_events_total 1\n",
                           "gbt_event_failures_total 1\n", "gbt_command_logs_total 1\n"}) {
    EXPECT_NE(metrics.find(want), std::string::npos) << want;
  }

  ::kill(::getpid(), SIGTERM);
  run.join();
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_EQ(rec_.Steps(), (std::vector<std::string>{"driver stop, streams 7, deadline false",
                                                    "transport clean-up, link closed true"}));
  EXPECT_EQ(LogLines("驱动停止: boom").size(), 1u);
  std::vector<std::string> lines = sink_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("关闭服务: 信号=terminated"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace driver::testing
