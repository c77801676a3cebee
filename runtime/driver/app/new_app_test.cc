// NewApp and Start as the program sees them: exit statuses, standard error and the shutdown, each in
// a child process.
#include <gtest/gtest.h>

#include "runtime/driver/app/child_process.h"

namespace driver::testing {
namespace {

// Runs the APP_PROBE program once per scenario, with arguments that With builds on a shared
// identity, and judges it by wait status and captured streams. Reading err() or the full out()
// comes after Wait, which drains both pipes before reaping the child. The signal tests first use
// WaitForOutput, so that each signal lands at a known stage.
const std::vector<std::string> kIdentity = {"serviceId=s1", "driverId=d1", "driverName=n1", "project=p1"};

// The probe stores its arguments in a map, so a later duplicate wins: With({"project=p2"}) runs
// with project p2, not p1.
std::vector<std::string> With(std::vector<std::string> more, std::vector<std::string> base = kIdentity) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(NewAppTest, ExitStatusesAndStandardError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;    // standard error, whole (empty: the prefix check below)
    std::string out;    // text standard output must hold
  };
  // The identity rows also pass an unknown mqType: getting the identity text back proves that this
  // check runs before the transport is chosen.
  const std::vector<Case> cases = {
      {"no service id", {"driverId=d1", "driverName=n1", "mqType=nope"}, 2, "服务id不能为空\n", ""},
      {"no driver id", {"serviceId=s1", "driverName=n1", "mqType=nope"}, 2, "驱动id或name不能为空\n", ""},
      {"no driver name", {"serviceId=s1", "driverId=d1", "mqType=nope"}, 2, "驱动id或name不能为空\n", ""},
      {"unknown transport", With({"mqType=amqp"}), 2, "初始化消息队列错误,未知mq类型\n", ""},
      {"Kafka in any letter case", With({"mqType=Kafka", "kafka=mock"}), 0, "", "built\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child(APP_PROBE, c.args);
    ASSERT_TRUE(child.started());
    int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << child.err();
    // Compared whole, so one extra line on standard error fails the row.
    EXPECT_EQ(child.err(), c.err);
    if (c.status == 2) {
      // Nothing was logged: the identity checks come before logging starts, the transport after it.
      EXPECT_EQ(child.out().find("服务id"), std::string::npos);
    }
    EXPECT_NE(child.out().find(c.out), std::string::npos) << child.out();
  }
}

TEST(NewAppTest, TransportFailureCarriesTheTransportsText) {
  ChildProcess child(APP_PROBE, With({"mqType=KAFKA", "kafka=127.0.0.1:1"}));
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // The client library writes its own lines first; ours is the last.
  std::string last = child.err().substr(child.err().rfind('\n', child.err().size() - 2) + 1);
  // The search for the last line starts at size - 2 to step over the final newline: "a\nb\n"
  // yields "b\n".
  EXPECT_EQ(last.rfind("初始化消息队列错误,", 0), 0u) << child.err();
  EXPECT_EQ(child.err().find("未知mq类型"), std::string::npos);
}

TEST(NewAppTest, LogsNameTheServiceAndMaskPasswords) {
  ChildProcess child(APP_PROBE, With({"kafka=mock"}));
  // Without run= the probe returns after building; a raw wait status of 0 means a normal exit with
  // code 0.
  ASSERT_EQ(child.Wait(), 0) << child.err();
  const std::string& out = child.out();
  size_t line = out.find("配置: ");
  ASSERT_NE(line, std::string::npos) << out;
  std::string config = out.substr(line, out.find('\n', line) - line);
  EXPECT_EQ(config.find("probe-secret"), std::string::npos) << config;  // both broker passwords
}

TEST(StartTest, StopsInOrderAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ChildProcess child(APP_PROBE, With({"kafka=mock", "run=stop-error"}));
    // The probe blocks both stop signals first thing in main, so one sent before sigwait is
    // reached stays pending instead of killing the child.
    ASSERT_TRUE(child.WaitForOutput("built\n"));
    child.Signal(sig);
    int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.err();
    const std::string& out = child.out();
    size_t stop = out.find("driver stop\n");
    size_t warn = out.find("驱动停止: boom");
    size_t bye = out.find(sig == SIGINT ? "关闭服务: 信号=interrupt" : "关闭服务: 信号=terminated");
    ASSERT_NE(stop, std::string::npos) << out;
    ASSERT_NE(warn, std::string::npos) << out;
    ASSERT_NE(bye, std::string::npos) << out;
    EXPECT_LT(stop, warn);
    EXPECT_LT(warn, bye);
    // Every context line names the service and project.
    EXPECT_NE(out.find(R"("service":"p1-s1-d1")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("projectId":"p1")"), std::string::npos) << out;
  }
}

TEST(StartTest, SecondInterruptEndsAStuckShutdown) {
  ChildProcess child(APP_PROBE, With({"kafka=mock", "run=stop-hangs"}));
  ASSERT_TRUE(child.WaitForOutput("built\n"));
  child.Signal(SIGINT);
  // Stop is called after the second-interrupt watcher exists. Sent earlier, two SIGINTs could
  // merge into one pending signal and leave the child hanging.
  ASSERT_TRUE(child.WaitForOutput("driver stop\n"));
  child.Signal(SIGINT);
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // The closing log lines come after Stop returns, which it never does here.
  EXPECT_EQ(child.out().find("关闭服务"), std::string::npos);
}

}  // namespace
}  // namespace driver::testing
