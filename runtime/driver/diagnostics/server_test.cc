#include "runtime/driver/diagnostics/server.h"

#include <pthread.h>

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
  EXPECT_EQ(JoinHostPort("", "6060"), ":6060");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("127.0.0.1", "0").ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    client_->set_read_timeout(30, 0);
  }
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
    pthread_setname_np(pthread_self(), "probe-sleeper");
    std::unique_lock<std::mutex> lock(mu);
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
  EXPECT_EQ(cmdline->body.substr(0, cmdline->body.find('\0')), ::testing::internal::GetArgvs()[0]);

  for (const char* path : {"/debug/pprof/threads", "/debug/pprof/goroutine?debug=1"}) {
    SCOPED_TRACE(path);
    auto dump = client_->Get(path);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->body.rfind("threads: ", 0), 0u);
    EXPECT_NE(dump->body.find(" probe-sleeper S\n"), std::string::npos) << dump->body;
  }

  counters_.PointPublished(true);
  auto metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("gbt_points_published_total{transport=\"kafka\"} 1\n"), std::string::npos);

  auto bad = client_->Get("/debug/pprof/profile?seconds=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  sleeper.join();
}

TEST_F(ServerTest, SecondServerOnTheSamePortFails) {
  Server other(nullptr);
  base::Status st = other.Start("127.0.0.1", std::to_string(server_.port()));
  EXPECT_EQ(st.message(), "listen tcp 127.0.0.1:" + std::to_string(server_.port()) + ": Address already in use");
}

// Runs `google-pprof --raw` on a saved profile when the tool is installed; true when it accepts it
// (or is absent, the header check above standing alone).
bool PprofAccepts(const std::string& profile) {
  if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) return true;
  char path[] = "/tmp/gbt-profile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "wb");
  std::fwrite(profile.data(), 1, profile.size(), f);
  std::fclose(f);
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return false;
  std::string cmd = "google-pprof --raw " + std::string(exe) + " " + path + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  std::remove(path);
  return rc == 0;
}

TEST_F(ServerTest, CpuAndHeapProfiles) {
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
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  auto cpu = client_->Get("/debug/pprof/profile?seconds=1");
  stop.store(true);
  busy.join();
  ASSERT_TRUE(cpu);
  ASSERT_EQ(cpu->status, 200) << cpu->body;
  // The legacy CPU profile starts with the words 0, 3 (header size), 0 (version), period, 0.
  ASSERT_GE(cpu->body.size(), 5 * sizeof(uintptr_t));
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
    EXPECT_EQ(EnableHeapSampling(), kHeapSamplePeriod);
  }
  std::vector<std::unique_ptr<char[]>> kept;
  std::thread([&] {
    for (int i = 0; i < 64; ++i) kept.push_back(std::make_unique<char[]>(64 << 10));
  }).join();
  auto heap = client_->Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  ASSERT_EQ(heap->status, 200);
  EXPECT_EQ(heap->body.rfind("heap profile: ", 0), 0u) << heap->body.substr(0, 200);
  EXPECT_TRUE(PprofAccepts(heap->body));
}

}  // namespace
}  // namespace diagnostics
