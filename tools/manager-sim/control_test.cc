// The HTTP control surface in process, against a raw driver over loopback.
#include "tools/manager-sim/control.h"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "test/fakes/slow_build.h"
#include "tools/manager-sim/manager.h"
#include "tools/manager-sim/test_driver.h"

namespace managersim {
namespace {

using namespace managersim::testdriver;
using namespace std::chrono_literals;

// Feeds the host returned by SplitHostPort into IsLoopbackHost, so the table also shows that
// brackets are gone by the time a host is classified.
TEST(ControlAddress, SplitsAndClassifiesHosts) {
  struct Case {
    std::string text;
    std::string host;
    int port;  // -1: refused
    bool loopback;
  };
  // The refused rows cover one rule apiece: no colon, no host, an IPv6 host without brackets
  // ("::1:9225" leaves "::1" before the last colon), a port one above 65535, a port that is no
  // number, and an empty port.
  const Case cases[] = {
      {"127.0.0.1:9225", "127.0.0.1", 9225, true},
      {"127.1.2.3:0", "127.1.2.3", 0, true},
      {"localhost:80", "localhost", 80, true},
      {"[::1]:9225", "::1", 9225, true},
      {"0.0.0.0:9225", "0.0.0.0", 9225, false},
      {"10.0.0.5:9225", "10.0.0.5", 9225, false},
      {"[::]:9225", "::", 9225, false},
      {"example.com:1", "example.com", 1, false},
      {"127.0.0.1", "", -1, false},
      {":9225", "", -1, false},
      {"::1:9225", "", -1, false},
      {"127.0.0.1:65536", "", -1, false},
      {"127.0.0.1:x", "", -1, false},
      {"127.0.0.1:", "", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = SplitHostPort(c.text);
    // A refused row has no host to compare, so it ends once the message has been checked.
    if (c.port < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "bad address \"" + c.text + "\": want HOST:PORT");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
    EXPECT_EQ(IsLoopbackHost(got->first), c.loopback);
  }
}

// Goes through one shared setup in order: a full round trip, a table of requests and failures,
// then a reply that does not come. Later steps depend on the streams opened first and on the
// health set in the table.
TEST(Control, ForwardsRequestsAndReportsFailures) {
  auto m = Manager::Start(Options{});
  ASSERT_TRUE(m) << m.error().message();
  ControlOptions co;
  // Port 0 avoids clashes with other programs; the client below asks the Control which port it
  // got.
  co.listen = "127.0.0.1:0";
  co.replyTimeout = 100ms * fakes::kSlowBuild;  // a first round trip under ThreadSanitizer can take longer
  auto c = Control::Start(**m, co);
  ASSERT_TRUE(c) << c.error().message();
  RawDriver d((*m)->port());
  AnsweringDriver answering(d);
  auto silent_debug = d.Open(&Stub::DebugStream);  // open, never answers
  // Waits until the manager counts both the run and the debug stream. Without this the first
  // request could arrive before its stream is registered and get 503.
  ASSERT_TRUE((*m)->WaitOpenStreams(2, kWait));

  httplib::Client http("127.0.0.1", (*c)->port());
  // The expected result joins table, device, serial number and command with bars, so a swapped or
  // lost field would show in the body.
  auto run = http.Post("/run?table=t1&device=d1&serialNo=s1", R"(cmd)", "application/json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 200);
  EXPECT_EQ(run->body, R"({"code":200,"error":"","result":"t1|d1|s1|cmd"})");
  EXPECT_FALSE(run->get_header_value("X-Request-Id").empty());

  struct Case {
    std::string method, path, body;
    int status;
    std::string response;
    std::string type = "text/plain";
  };
  // The order of the health rows matters: NOT_SERVING is set, the lower-case "serving" is refused,
  // and the status row then shows that the refusal left the value alone. co.instance is empty, so
  // /start fails with 400 before its closed stream is looked at. The 503 rows use streams that
  // this driver did not open, and the status row lists just RunStream and DebugStream as open.
  const Case cases[] = {
      {"POST", "/run?device=d2", "x", 200, R"({"code":200,"error":"","result":"|d2||x"})"},
      // A form-encoded body (what curl -d sends) is the command, not more query parameters.
      {"POST", "/run?device=d1", "device=d9", 200, R"({"code":200,"error":"","result":"|d1||device=d9"})",
       "application/x-www-form-urlencoded"},
      {"POST", "/run?table=t1", "", 400, R"({"error":"query parameter \"device\" is required"})"},
      {"POST", "/run?table=t1&device=", "", 400, R"({"error":"query parameter \"device\" is required"})"},
      {"POST", "/run?device=d1&tabel=t1", "", 400, R"({"error":"unknown query parameter \"tabel\""})"},
      {"POST", "/run?device=d1&device=d2", "", 400, R"({"error":"query parameter \"device\" given twice"})"},
      {"POST", "/batch-run?devices=d1,,d2", "", 400, R"({"error":"empty device id in \"devices\": \"d1,,d2\""})"},
      {"POST", "/write-tag?device=d1", "", 503, R"({"error":"WriteTagStream is not open"})"},
      {"GET", "/schema", "", 503, R"({"error":"SchemaStream is not open"})"},
      {"POST", "/start", "", 400, R"({"error":"no instance: give one in the body or start with --instance"})"},
      {"PUT", "/health/NOT_SERVING", "", 200, R"({"health":"NOT_SERVING"})"},
      {"PUT", "/health/serving", "", 400,
       R"({"error":"unknown health status \"serving\": want SERVING, NOT_SERVING, SERVICE_UNKNOWN or UNKNOWN"})"},
      {"GET", "/status", "", 200,
       R"({"openStreams":2,"streams":{"SchemaStream":false,"StartStream":false,"RunStream":true,)"
       R"("WriteTagStream":false,"BatchRunStream":false,"DebugStream":true,"HttpProxyStream":false},)"
       R"("health":"NOT_SERVING","healthChecks":0})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto res = k.method == "GET" ? http.Get(k.path) : k.method == "PUT" ? http.Put(k.path, k.body, k.type)
                                                                        : http.Post(k.path, k.body, k.type);
    // An empty result means that the HTTP exchange itself failed, so there would be no status or
    // body to compare.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->body, k.response);
  }
  // Asks the manager directly, to show that the PUT changed its state and not just the answer
  // text.
  EXPECT_EQ((*m)->health(), Health::kNotServing);

  // The debug stream is open but its driver never answers: the reply timeout gives 504, and the request
  // is forgotten, so its late reply would be reported as unclaimed.
  auto timed_out = std::async(std::launch::async, [&] { return http.Post("/debug", "ping", "text/plain"); });
  driver::Debug in;
  // Blocks until the request arrives. Its id is needed below, because the timeout message names
  // it.
  ASSERT_TRUE(silent_debug.rw->Read(&in));
  EXPECT_EQ(in.data(), "ping");
  // Joins the posting thread's result; the driver has written nothing, so only the timeout can end
  // the wait.
  auto res = timed_out.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 504);
  // The limit is printed in milliseconds from the configured value, so the expectation follows the
  // slow-build factor: with a factor of 1 it ends in "within 100 ms".
  EXPECT_EQ(res->body, R"({"error":"no reply to )" + in.request() + " within " +
                           std::to_string(co.replyTimeout.count()) + R"( ms"})");
  // With a wait of zero this only looks, and finds no recorded reply for the id.
  EXPECT_FALSE((*m)->WaitReply(in.request(), 0ms));

  (*m)->Shutdown();
  (*c)->Stop();
}

}  // namespace
}  // namespace managersim
