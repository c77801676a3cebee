// The link to the manager over TLS, against the in-process manager serving TLS with the test
// certificates (scripts/test-certs.sh): a request's round trip, with and without a client certificate
// the manager requires, and the handshakes the link must refuse, each logged on every link attempt.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/driver/config.h"
#include "runtime/driver/link/link.h"
#include "runtime/logger/logger.h"
#include "runtime/logger/test_support.h"
#include "test/fakes/null_app.h"
#include "test/fakes/scripted_driver.h"
#include "test/fakes/slow_build.h"
#include "test/fakes/test_certs.h"
#include "tools/manager-sim/manager.h"

namespace driver {
namespace {

using namespace std::chrono_literals;
using managersim::Manager;
using managersim::Stream;

constexpr auto kWait = 10s * fakes::kSlowBuild;

class LinkTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = fakes::TestCerts();
    ASSERT_FALSE(certs_.empty());
    saved_ = Cfg;
    Cfg.ServiceID = "svc-1";
    Cfg.Project = "p";
    Cfg.Driver = {"drv-1", "ab"};
    Cfg.DriverGrpc = {"127.0.0.1", 0, {300ms * fakes::kSlowBuild, 1}, 30ms * fakes::kSlowBuild, 5s, 4};
    Cfg.DriverGrpc.TLS = {.Enable = true, .CAFile = Cert("ca.pem")};
    logger::SetDefault(logger::NewLogger(sink_, false, 5));
    driver_->schema = [] { return base::Result<std::string>(std::string("s")); };
  }
  void TearDown() override {
    client_.reset();
    manager_.reset();
    Cfg = saved_;
    logger::SetDefault(logger::NewLogger(std::make_shared<logger::testing::CaptureSink>(), false, 4));
  }
  std::string Cert(const char* name) const { return certs_ + "/" + name; }

  void Start(managersim::TLSOptions tls) {
    managersim::Options options;
    options.tls = std::move(tls);
    auto m = Manager::Start(std::move(options));
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(m).value();
    Cfg.DriverGrpc.Port = manager_->port();
    client_ = std::make_unique<Client>(nullptr);
    client_->Start(&app_, driver_);
  }
  size_t Lines(std::string_view text) {
    size_t n = 0;
    for (const std::string& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::string certs_;
  Config saved_;
  std::shared_ptr<logger::testing::CaptureSink> sink_ = std::make_shared<logger::testing::CaptureSink>();
  fakes::NullApp app_;
  std::shared_ptr<fakes::ScriptedDriver> driver_ = std::make_shared<fakes::ScriptedDriver>();
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Client> client_;
};

TEST_F(LinkTLSTest, RequestsAndRepliesCrossTheTLSLink) {
  struct Case {
    std::string name;
    bool clientCertificate;  // the manager requires one, the link shows one
    bool verifyHostname;
  };
  const Case cases[] = {{"server verified", false, true},
                        {"client certificate required and shown", true, true},
                        {"host check off", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    managersim::TLSOptions server{Cert("server.pem"), Cert("server.key"), ""};
    Cfg.DriverGrpc.TLS.VerifyHostname = c.verifyHostname;
    Cfg.DriverGrpc.TLS.CertFile = Cfg.DriverGrpc.TLS.KeyFile = "";
    if (c.clientCertificate) {
      server.clientCAFile = Cert("ca.pem");
      Cfg.DriverGrpc.TLS.CertFile = Cert("client.pem");
      Cfg.DriverGrpc.TLS.KeyFile = Cert("client.key");
    }
    Start(server);
    ASSERT_TRUE(manager_->WaitOpenStreams(kStreamTotal, kWait));
    auto reply = manager_->Call(Stream::kSchema, {}, kWait);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, R"({"code":200,"error":"","result":"s"})");
    EXPECT_EQ(Lines("TLS握手失败"), 0u);
    client_.reset();
    manager_.reset();
  }
}

// A handshake the link refuses, or the manager refuses, opens no stream, and each link attempt logs it
// once with the link, the address and gRPC's account of the TLS library's reason.
TEST_F(LinkTLSTest, RefusedHandshakesAreLoggedOnEveryLinkAttempt) {
  struct Case {
    std::string name;
    managersim::TLSOptions server;  // empty certFile: the manager speaks plain gRPC
    std::string caFile;
    std::string reason;  // a line carries it
  };
  const Case cases[] = {
      {"a server certificate from another CA", {Cert("other-server.pem"), Cert("other-server.key"), ""},
       Cert("ca.pem"), "certificate verify failed"},
      {"the link trusts another CA", {Cert("server.pem"), Cert("server.key"), ""}, Cert("other-ca.pem"),
       "certificate verify failed"},
      {"no client certificate where one is required",
       {Cert("server.pem"), Cert("server.key"), Cert("ca.pem")}, Cert("ca.pem"), ""},
      {"a manager without TLS", {}, Cert("ca.pem"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<logger::testing::CaptureSink>();
    logger::SetDefault(logger::NewLogger(sink_, false, 5));
    Cfg.DriverGrpc.TLS.CAFile = c.caFile;
    Start(c.server);
    const std::string prefix = fmt::format("TLS握手失败: 链路=driverGrpc,地址=127.0.0.1:{}. ", manager_->port());
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (Lines("连接driver: 配置=") < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    client_.reset();
    // Every attempt but the last, which may have been cut short, logged its refusal.
    EXPECT_GE(Lines(prefix), 2u);
    if (!c.reason.empty()) {
      EXPECT_GE(Lines(c.reason), 1u);
    }
    EXPECT_EQ(Lines("stream连接成功"), 0u);
    EXPECT_EQ(Lines("PRIVATE KEY"), 0u);
    manager_.reset();
  }
}

}  // namespace
}  // namespace driver
