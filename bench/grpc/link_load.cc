// Load figures of the driver-manager link over loopback gRPC, against an in-process manager:
//   1. run-request → reply latency (p50, p99) and requests per second with 1 and with 100 requests in
//      flight, for the real link serving a driver whose Run does nothing, and for a bare baseline: a raw
//      stream client that answers each request in its reading thread with a fixed reply (gRPC and the
//      manager alone). Ratios link/baseline are printed.
//   2. 1,000 run requests sent at once to a driver whose Run sleeps 1 s: time until every reply is in,
//      peak thread count and peak RSS of the process.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.grpc.pb.h"
#include "runtime/driver/config.h"
#include "runtime/driver/link/link.h"
#include "runtime/logger/logger.h"
#include "runtime/logger/test_support.h"
#include "test/fakes/null_app.h"
#include "test/fakes/scripted_driver.h"
#include "tools/manager-sim/manager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  }
  return 0;
}

struct Figures {
  double p50_us = 0, p99_us = 0, rps = 0;
};

// `total` calls spread over `inflight` threads, each calling one after the other.
Figures Measure(managersim::Manager& m, int inflight, int total) {
  std::vector<std::vector<double>> lat(inflight);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < inflight; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < total / inflight; ++i) {
        auto s = Clock::now();
        auto r = m.Call(managersim::Stream::kRun, {.tableId = "T", .id = "D", .serialNo = "1", .command = "{}"}, 30s);
        if (!r) std::fprintf(stderr, "call failed: %s\n", r.error().message().c_str());
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[all.size() * 99 / 100];
  f.rps = all.size() / secs;
  return f;
}

// The baseline: a raw run-stream client answering every request at once from its reading thread.
class EchoClient {
 public:
  explicit EchoClient(int port) {
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub_ = driver::DriverService::NewStub(channel_);
    stream_ = stub_->RunStream(&ctx_);
    reader_ = std::thread([this] {
      driver::RunRequest req;
      driver::RunResult res;
      while (stream_->Read(&req)) {
        res.set_request(req.request());
        res.set_message(R"({"code":200,"error":"","result":null})");
        stream_->Write(res);
      }
    });
  }
  ~EchoClient() {
    ctx_.TryCancel();
    reader_.join();
    stream_->Finish();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<driver::RunResult, driver::RunRequest>> stream_;
  std::thread reader_;
};

void Print(const char* what, const Figures& link, const Figures& base) {
  std::printf("%-14s link p50 %8.1f us p99 %8.1f us %9.0f req/s | baseline p50 %8.1f us p99 %8.1f us %9.0f req/s | "
              "ratios p50 %.2f p99 %.2f req/s %.2f\n",
              what, link.p50_us, link.p99_us, link.rps, base.p50_us, base.p99_us, base.rps, link.p50_us / base.p50_us,
              link.p99_us / base.p99_us, link.rps / base.rps);
}

}  // namespace

int main() {
  logger::SetDefault(logger::NewLogger(std::make_shared<logger::testing::CaptureSink>(), false, 2));
  driver::Cfg.ServiceID = "bench";
  driver::Cfg.Project = "p";
  driver::Cfg.Driver = {"d", "n"};
  driver::Cfg.DriverGrpc = {"127.0.0.1", 0, {5s, 3}, 1s, 600s, 100};

  auto started = managersim::Manager::Start({});
  if (!started) {
    std::fprintf(stderr, "manager: %s\n", started.error().message().c_str());
    return 1;
  }
  auto manager = std::move(started).value();
  driver::Cfg.DriverGrpc.Port = manager->port();
  fakes::NullApp app;

  const int kTotal = 20000;
  Figures base1, base100, link1, link100;
  {
    EchoClient echo(manager->port());
    if (!manager->WaitOpenStreams(1, 10s)) return 1;
    Measure(*manager, 1, 500);  // warm-up
    base1 = Measure(*manager, 1, kTotal / 4);
    base100 = Measure(*manager, 100, kTotal);
  }
  if (!manager->WaitOpenStreams(0, 10s)) return 1;
  auto drv = std::make_shared<fakes::ScriptedDriver>();
  {
    driver::Client client;
    client.Start(&app, drv);
    if (!manager->WaitOpenStreams(driver::kStreamTotal, 10s)) return 1;
    Measure(*manager, 1, 500);
    link1 = Measure(*manager, 1, kTotal / 4);
    link100 = Measure(*manager, 100, kTotal);
    client.Stop();
  }
  Print("1 in flight", link1, base1);
  Print("100 in flight", link100, base100);

  // 1,000 slow requests at once.
  auto slow = std::make_shared<fakes::ScriptedDriver>();
  slow->run = [](const base::Context&, const std::string&) -> base::Result<entity::Any> {
    std::this_thread::sleep_for(1s);
    return entity::Any();
  };
  if (!manager->WaitOpenStreams(0, 10s)) return 1;
  driver::Client client;
  client.Start(&app, slow);
  if (!manager->WaitOpenStreams(driver::kStreamTotal, 10s)) return 1;
  long threads_before = StatusField("Threads:");
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), StatusField("Threads:"));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::string> ids;
  auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto id = manager->Send(managersim::Stream::kRun, {.command = "{}"});
    if (id) ids.push_back(*id);
  }
  int answered = 0;
  for (const std::string& id : ids) answered += static_cast<bool>(manager->WaitReply(id, 30s));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  std::printf("1000 requests of 1 s each: %d answered in %.2f s; threads %ld before, peak %ld; peak RSS %ld kB\n",
              answered, secs, threads_before, peak_threads.load(), StatusField("VmHWM:"));
  client.Stop();
  return 0;
}
