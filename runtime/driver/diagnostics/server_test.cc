/*
 * Starts real servers on loopback ports picked by the system and checks status, headers and bodies
 * through httplib clients. ServerTest supplies a running server without a token; tests that need
 * other options start their own. HeldProfiler takes the CPU profiler's place where limits are
 * tested, so those cases need no sampling and no waiting for the duration. The real profilers run
 * in one test, which is skipped where they are not built in. Clients are made after Start, since
 * the port is known only then.
 */
#include "runtime/driver/diagnostics/server.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "runtime/driver/diagnostics/profiles.h"

namespace diagnostics {
namespace {

TEST(JoinHostPortTest, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(JoinHostPort("::1", "6060"), "[::1]:6060");
  // JoinHostPort puts nothing in for an empty host; that is ListenHost's part.
  EXPECT_EQ(JoinHostPort("", "6060"), ":6060");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port "0" takes a free port, so tests running side by side do not collide. When the assertion
    // fails, gtest does not run the test's body.
    ASSERT_TRUE(server_.Start("127.0.0.1", "0").ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    client_->set_read_timeout(30, 0);
  }
  // Declared before server_ and so destroyed after it: the server's handlers read the counters
  // until its destructor has joined the thread.
  Counters counters_{"kafka"};
  Server server_{&counters_};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, ServesIndexDumpsAndMetrics) {
  // A named thread waiting in the kernel shows up in the dump with its state.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread sleeper([&] {
    // Linux allows 15 characters for a thread name; this one has 13, so the dump shows it whole.
    pthread_setname_np(pthread_self(), "probe-sleeper");
    std::unique_lock<std::mutex> lock(mu);
    // Keeps the thread blocked until the end of the test, so that it is still there when the dumps
    // are taken.
    cv.wait(lock, [&] { return done; });
  });

  auto index = client_->Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (const char* link : {"profile?seconds=30", "heap", "threads", "cmdline", "TCMALLOC_SAMPLE_PARAMETER"}) {
    EXPECT_NE(index->body.find(link), std::string::npos) << link;
  }

  auto cmdline = client_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The first argument ends at the first NUL. With a single argument the body has no NUL, because
  // Cmdline drops the last one, and find's npos makes substr take the whole body.
  EXPECT_EQ(cmdline->body.substr(0, cmdline->body.find('\0')), ::testing::internal::GetArgvs()[0]);

  for (const char* path : {"/debug/pprof/threads", "/debug/pprof/goroutine?debug=1"}) {
    SCOPED_TRACE(path);
    auto dump = client_->Get(path);
    ASSERT_TRUE(dump);
    // rfind with position 0 can match at the start only, so this is a prefix check.
    EXPECT_EQ(dump->body.rfind("threads: ", 0), 0u);
    // The spaces and the newline tie the match to the name and state columns of one line; S is an
    // interruptible sleep.
    EXPECT_NE(dump->body.find(" probe-sleeper S\n"), std::string::npos) << dump->body;
  }

  // One point is counted first, so the metric has the known value 1; its transport label is the
  // name given to counters_.
  counters_.PointPublished(true);
  auto metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("gbt_points_published_total{transport=\"kafka\"} 1\n"), std::string::npos);

  // The duration is checked before the profiler is called, so this gives 400 in builds without
  // profiling too.
  auto bad = client_->Get("/debug/pprof/profile?seconds=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread uses mu, cv and done by reference, so it has to end before they go out of scope.
  sleeper.join();
}

TEST_F(ServerTest, SecondServerOnTheSamePortFails) {
  Server other(nullptr);
  base::Status st = other.Start("127.0.0.1", std::to_string(server_.port()));
  // The server sets SO_REUSEADDR, which on Linux does not let two sockets listen on one port. The
  // text also shows that the system's reason reaches the message.
  EXPECT_EQ(st.message(), "listen tcp 127.0.0.1:" + std::to_string(server_.port()) + ": Address already in use");
}

// Without a host the server binds 127.0.0.1 alone: another loopback address of the same machine finds
// nothing listening (it would with the wildcard address).
TEST(ServerAddressTest, AnEmptyHostBindsLoopbackOnly) {
  EXPECT_EQ(ListenHost(""), "127.0.0.1");
  EXPECT_EQ(ListenHost("0.0.0.0"), "0.0.0.0");
  Server server(nullptr);
  ASSERT_TRUE(server.Start("", "0").ok());
  httplib::Client loopback("127.0.0.1", server.port());
  auto res = loopback.Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  httplib::Client other("127.0.0.2", server.port());
  other.set_connection_timeout(2, 0);
  EXPECT_FALSE(other.Get("/debug/pprof/"));
}

// A CPU profiler for the tests: records the duration asked for and holds each profile until released.
class HeldProfiler {
 public:
  // The returned function holds `this`, so the HeldProfiler must outlive the server that calls it.
  // It ignores the wait function it is given: a held profile ends through Release, and stopping
  // the server does not end it.
  std::function<base::Result<std::string>(std::chrono::seconds, const std::function<void(std::chrono::seconds)>&)>
  Fn() {
    return [this](std::chrono::seconds d, const std::function<void(std::chrono::seconds)>&) {
      std::unique_lock lock(mu_);
      // Recorded before blocking, so Asked shows a profile that is still held.
      asked_.push_back(d.count());
      ++running_;
      cv_.notify_all();
      // Waiting gives up the mutex, which lets WaitRunning, Asked and Release work meanwhile.
      cv_.wait(lock, [this] { return released_; });
      --running_;
      return base::Result<std::string>(std::string("profile"));
    };
  }
  // True once a profile is inside the function; false after 30 s, so that a request that never
  // arrives fails the test instead of hanging it.
  bool WaitRunning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return running_ > 0; });
  }
  // true frees the held profiles and lets later ones through; false holds those that come after.
  void Release(bool released) {
    std::lock_guard lock(mu_);
    released_ = released;
    cv_.notify_all();
  }
  std::vector<int64_t> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts true, so profiles return at once until a test calls Release(false).
  bool released_ = true;
  int running_ = 0;
  std::vector<int64_t> asked_;
};

// A CPU profile lasts at most 60 s, whatever is asked; a second one while one runs gets 409.
TEST(ServerLimitsTest, ProfilesAreCappedAndRunOneAtATime) {
  HeldProfiler profiler;
  // The token stays empty, so requests need no credentials.
  Server server(nullptr, ServerOptions{.cpuProfile = profiler.Fn()});
  ASSERT_TRUE(server.Start("127.0.0.1", "0").ok());
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string query;
    int status;
    int64_t seconds;  // the duration the profiler was asked for (when 200)
  };
  // 60 is the last duration passed on unchanged: 61 and 86400 are both cut to 60. An empty query
  // gives the default of 30. Zero, negative and non-numeric values are refused.
  const std::vector<Case> cases = {
      {"", 200, 30}, {"?seconds=1", 200, 1}, {"?seconds=60", 200, 60}, {"?seconds=61", 200, 60},
      {"?seconds=86400", 200, 60}, {"?seconds=0", 400, 0}, {"?seconds=-5", 400, 0}, {"?seconds=x", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken before the request, so a refused row can show that the profiler was not called at all,
    // and an accepted one that it was called once.
    const size_t before = profiler.Asked().size();
    auto res = client.Get(("/debug/pprof/profile" + c.query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(profiler.Asked().size(), before);
      continue;
    }
    EXPECT_EQ(res->body, "profile");
    ASSERT_EQ(profiler.Asked().size(), before + 1);
    EXPECT_EQ(profiler.Asked().back(), c.seconds);
  }

  profiler.Release(false);
  // The first request stays blocked in its own thread, so it needs a client of its own; `client`
  // sends the second one meanwhile.
  httplib::Client first_client("127.0.0.1", server.port());
  first_client.set_read_timeout(30, 0);
  int first_status = 0;
  std::thread running([&] {
    auto res = first_client.Get("/debug/pprof/profile?seconds=5");
    // -1 stands for no reply. The value is read after join, so it needs no atomic.
    first_status = res ? res->status : -1;
  });
  // Without this wait the second request could take the profile lock first and be held itself
  // instead of getting 409.
  ASSERT_TRUE(profiler.WaitRunning());
  auto second = client.Get("/debug/pprof/profile?seconds=5");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "cpu profiling already in use\n");
  // Must come before join, since the first request gets its reply only once the profile is
  // released.
  profiler.Release(true);
  running.join();
  EXPECT_EQ(first_status, 200);
}

// Request bodies are refused beyond 4 KiB, before any handler.
TEST(ServerLimitsTest, LargeRequestBodiesAreRefused) {
  Server server(nullptr);
  ASSERT_TRUE(server.Start("127.0.0.1", "0").ok());
  httplib::Client client("127.0.0.1", server.port());
  // Exactly 4096 bytes are within the limit. The path has no POST handler, so the reply is not a
  // success; the test asks only that the size is not the reason.
  auto small = client.Post("/debug/pprof/", std::string(kMaxRequestBody, 'x'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_NE(small->status, 413);
  auto big = client.Post("/debug/pprof/", std::string(kMaxRequestBody + 1, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

// With a token every path requires it: in the Authorization header (Bearer, any letter case) for every
// method, or as the query parameter token for a GET; anything else gets 401 with a Bearer challenge.
TEST(ServerTokenTest, EveryPathRequiresTheToken) {
  // The '/' is percent-encoded in the query rows, so they also show that the parameter is decoded
  // before it is compared.
  const std::string token = "t0k-en/42";
  Counters counters{"mqtt"};
  Server server(&counters, ServerOptions{.token = token});
  // Without a source /devices would answer 404 even with the right token, and its row expects 200.
  server.SetDeviceList([] { return DeviceList{}; });
  ASSERT_TRUE(server.Start("127.0.0.1", "0").ok());
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string name, method, path, authorization;
    int status;
  };
  // The 404 rows show that the token was accepted and routing was reached: /nowhere gives 401
  // without it and 404 with it. The prefix row sends "t0k-", four right characters that must not
  // be enough.
  const std::vector<Case> cases = {
      {"no credentials", "GET", "/metrics", "", 401},
      {"no credentials, index", "GET", "/debug/pprof/", "", 401},
      {"no credentials, threads", "GET", "/debug/pprof/threads", "", 401},
      {"no credentials, cmdline", "GET", "/debug/pprof/cmdline", "", 401},
      {"no credentials, profile", "GET", "/debug/pprof/profile?seconds=1", "", 401},
      {"no credentials, unknown path", "GET", "/nowhere", "", 401},
      {"no credentials, page", "GET", "/", "", 401},
      {"no credentials, devices", "GET", "/devices", "", 401},
      {"bearer, devices", "GET", "/devices", "Bearer " + token, 200},
      {"bearer", "GET", "/metrics", "Bearer " + token, 200},
      {"scheme in lower case", "GET", "/debug/pprof/threads", "bearer " + token, 200},
      {"bearer on an unknown path", "GET", "/nowhere", "Bearer " + token, 404},
      {"wrong token", "GET", "/metrics", "Bearer wrong", 401},
      {"token with more", "GET", "/metrics", "Bearer " + token + "x", 401},
      {"start of the token", "GET", "/metrics", "Bearer " + token.substr(0, 4), 401},
      {"empty bearer", "GET", "/metrics", "Bearer ", 401},
      {"another scheme", "GET", "/metrics", "Basic " + token, 401},
      {"query token", "GET", "/metrics?token=" + httplib::detail::encode_query_param(token), "", 200},
      {"query token on the page", "GET", "/?token=" + httplib::detail::encode_query_param(token), "", 200},
      {"wrong query token", "GET", "/metrics?token=wrong", "", 401},
      {"query token on a POST", "POST", "/metrics?token=" + httplib::detail::encode_query_param(token), "", 401},
      {"bearer on a POST", "POST", "/metrics", "Bearer " + token, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    // An empty field sends no header at all; the empty bearer row sends "Bearer " with nothing
    // after it.
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto res = c.method == "GET" ? client.Get(c.path.c_str(), headers)
                                 : client.Post(c.path.c_str(), headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(res->body, "unauthorized\n");
    }
  }
}

// /devices answers what the program's source gives, with the counts of configured devices in headers;
// / is the page over it, which fetches nothing from elsewhere.
TEST_F(ServerTest, ServesTheDeviceListAndItsPage) {
  // The fixture sets no source, so the list is missing at first; setting one below takes effect on
  // the running server.
  auto none = client_->Get("/devices");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  server_.SetDeviceList([] {
    return DeviceList{.json = R"([{"address":"10000000000a"}])", .configured = 3, .configuredNotConnected = 2};
  });
  auto list = client_->Get("/devices");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, R"([{"address":"10000000000a"}])");
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(list->get_header_value(kConfiguredHeader), "3");
  EXPECT_EQ(list->get_header_value(kNotConnectedHeader), "2");
  EXPECT_EQ(list->get_header_value("Cache-Control"), "no-store");

  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* used : {"\"/devices\"", "X-Devices-Not-Connected", "Authorization", "setInterval(refresh, 2000)"}) {
    EXPECT_NE(page->body.find(used), std::string::npos) << used;
  }
  // Each of these strings would be a sign of the page loading something by an absolute address, a
  // script, a style sheet or an image.
  for (const char* external : {"http://", "https://", "src=", "<link", "@import", "url("}) {
    EXPECT_EQ(page->body.find(external), std::string::npos) << external;
  }
}

// Runs `google-pprof --raw` on a saved profile when the tool is installed; true when it accepts it
// (or is absent, the header check above standing alone).
bool PprofAccepts(const std::string& profile) {
  // A non-zero status means that the shell found no such tool.
  if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) return true;
  char path[] = "/tmp/gbt-profile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "wb");
  std::fwrite(profile.data(), 1, profile.size(), f);
  std::fclose(f);
  // readlink writes no terminating NUL. The zeroed buffer and the size less one guarantee that
  // there is one. The tool is given the program's path along with the profile.
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return false;
  std::string cmd = "google-pprof --raw " + std::string(exe) + " " + path + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  std::remove(path);
  return rc == 0;
}

TEST_F(ServerTest, CpuAndHeapProfiles) {
  // Without profiling both paths must say so with 501 before the rest is skipped.
  if (!ProfilingAvailable()) {
    for (const char* path : {"/debug/pprof/profile?seconds=1", "/debug/pprof/heap"}) {
      auto res = client_->Get(path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 501) << path;
    }
    GTEST_SKIP() << "profiling is not built into sanitizer builds";
  }
  // Keep a thread busy so the profile has samples.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // volatile keeps the compiler from dropping a loop whose result nobody reads.
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  auto cpu = client_->Get("/debug/pprof/profile?seconds=1");
  // The thread is stopped and joined before the assertions, because a failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the program.
  stop.store(true);
  busy.join();
  ASSERT_TRUE(cpu);
  ASSERT_EQ(cpu->status, 200) << cpu->body;
  // The legacy CPU profile starts with the words 0, 3 (header size), 0 (version), period, 0.
  ASSERT_GE(cpu->body.size(), 5 * sizeof(uintptr_t));
  // The header is made of machine words in native byte order: 5 words of 8 bytes are 40 bytes on a
  // 64-bit system.
  uintptr_t words[5];
  std::memcpy(words, cpu->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
  EXPECT_TRUE(PprofAccepts(cpu->body));

  // Sampling turned on as the program does it, after the process started; a thread started afterwards
  // samples from its first allocation, and what it allocated stays live while the sample is taken.
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr) {
    // Checked only when the variable is unset, because otherwise its period stays in effect and
    // may differ from 512 KiB.
    EXPECT_EQ(EnableHeapSampling(), kHeapSamplePeriod);
  }
  std::vector<std::unique_ptr<char[]>> kept;
  std::thread([&] {
    // 64 blocks of 64 KiB are 4 MiB, about eight sampling periods of 512 KiB, so a run without one
    // sample is unlikely. `kept` belongs to the test and holds the blocks past the heap request.
    for (int i = 0; i < 64; ++i) kept.push_back(std::make_unique<char[]>(64 << 10));
  }).join();
  auto heap = client_->Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  ASSERT_EQ(heap->status, 200);
  // The check is on the text header that the pprof heap format begins with; the first 200
  // characters are printed if it differs.
  EXPECT_EQ(heap->body.rfind("heap profile: ", 0), 0u) << heap->body.substr(0, 200);
  EXPECT_TRUE(PprofAccepts(heap->body));
}

}  // namespace
}  // namespace diagnostics
