// The TCP server with a recording App, driven by the device simulator over loopback.
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "internal/service/client_test_fixture.h"
#include "pkg/base/json.h"

namespace service {
namespace {

// Runs uitd-sim with `args` against `port` and returns its JSON summary.
std::optional<base::json::Value> RunSim(uint16_t port, const std::string& args) {
  std::string cmd = fmt::format("{} --port {} {}", UITD_SIM_PATH, port, args);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  auto v = base::json::Parse(out);
  if (!v) return std::nullopt;
  return *v;
}

int64_t Number(const base::json::Value& v, const std::string& key) {
  const base::json::Value* f = v.Find(key);
  return f == nullptr ? -1 : static_cast<int64_t>(f->d);
}

using SimTest = testing::LinkTest;

TEST_F(SimTest, EverySimulatedFrameIsAnsweredAndPublished) {
  struct Case {
    std::string kind;
    bool published;  // d2 has a tag for the simulated system's state only; operation records become events
  };
  std::vector<Case> cases = {{"state", true}, {"component", false}, {"analog", false}, {"operation", true},
                             {"device", false}, {"heartbeat", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const size_t points0 = points();
    const size_t events0 = observer_.Read<size_t>([&] { return app_.events().size(); });
    auto summary = RunSim(server_->localPort(),
                          fmt::format("--devices 4 --frames 25 --inflight 5 --address 200000000000 --kind {}", c.kind));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(Number(*summary, "sent"), 100);
    EXPECT_EQ(Number(*summary, "confirmed"), 100);
    EXPECT_EQ(Number(*summary, "denied"), 0);
    EXPECT_EQ(Number(*summary, "unanswered"), 0);
    EXPECT_EQ(Number(*summary, "badAnswers"), 0);
    if (c.published) {
      // Only the first simulated device (d2) is configured: its 25 frames are published.
      EXPECT_TRUE(observer_.WaitUntil([&] {
        return app_.points().size() - points0 + app_.events().size() - events0 >= 25;
      }));
    }
  }
}

TEST_F(SimTest, ACommandReachesTheSimulatedDeviceAndItsConfirmationIsLogged) {
  std::optional<base::json::Value> summary;
  std::thread sim([&] {
    summary = RunSim(server_->localPort(), "--devices 1 --frames 1 --address 10000000000a --linger-ms 5000");
  });
  model::Command inspect{.Name = "查岗命令"};
  inspect.Params[inspect.Name] = *base::json::Parse("{}");
  // The device is heard once its frame has been confirmed; then the command can be routed.
  bool sent = observer_.WaitUntil([&] {
    return recorder_->CountPrefix("INFO 发送数据: 向客户端") >= 1;
  }) && server_->sendCommand(base::Context(), "sn-1", "m1", "d1", inspect).ok();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(observer_.WaitUntil([&] {
    for (const auto& l : recorder_->lines()) {
      if (l.find("接收到客户端序号为 0 的控制命令的确认报文") != std::string::npos) return true;
    }
    return false;
  }));
  sim.join();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(Number(*summary, "commandsReceived"), 1);
}

}  // namespace
}  // namespace service
