// The operator's device page against the running program: the device list over HTTP with the
// diagnostics token, and the page itself loaded in a real browser (headless Chromium).
#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/e2e/fixture.h"

namespace e2e {
namespace {

using service::testing::DeviceSocket;
using ::testing::HasSubstr;

class DevicesPageTest : public DriverFixture {
 protected:
  // The DOM of `url` once its script has run for 5 s of the browser's virtual time (the page's first
  // refreshes); empty when the browser fails.
  std::string Browse(const std::string& url) {
    const std::string cmd = "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                            "--user-data-dir='" + dir_ + "-chromium' --virtual-time-budget=5000 --dump-dom '" +
                            url + "' 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }
};

TEST_F(DevicesPageTest, ThePageShowsAConnectedDeviceInABrowser) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it): the browser test of the "
                    "device page cannot run";
  }
  const std::string token = "e2e-page-token";
  StartProgram({{"PPROF.TOKEN", token}});
  ASSERT_TRUE(Printed(R"("reply":{"code":200,"error":"","result":null})"));
  DeviceSocket dev(port_);
  dev.Send(Frame(1, 1, {1, 0, 0x02, 0x00, 30, 15, 10, 15, 12, 26}));
  ASSERT_TRUE(dev.ReadFrame());

  httplib::Client diag("127.0.0.1", diagPort_);
  auto refused = diag.Get("/devices");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto list = diag.Get("/devices", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_THAT(list->body, HasSubstr(R"("address":"100000000001")"));
  EXPECT_THAT(list->body, HasSubstr(R"("table":"uitd","device":"uitd-01")"));
  EXPECT_EQ(list->get_header_value("X-Devices-Configured"), "2");
  EXPECT_EQ(list->get_header_value("X-Devices-Not-Connected"), "1");  // uitd-02

  const std::string dom = Browse("http://127.0.0.1:" + std::to_string(diagPort_) + "/?token=" + token);
  ASSERT_THAT(dom, HasSubstr("</html>")) << "the browser printed no document";
  EXPECT_THAT(dom, HasSubstr(R"(<td class="addr">100000000001</td>)")) << dom;
  EXPECT_THAT(dom, HasSubstr("<td>uitd-01</td>"));
  EXPECT_THAT(dom, HasSubstr(R"(<span class="n" id="connected">1</span>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<span class="n" id="missing">1</span>)"));
}

}  // namespace
}  // namespace e2e
