// The load benchmark's subject: the real TcpServer with an App that only counts what it is given (no
// broker), logging errors only. Prints "port=<n>" once listening and runs until killed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/service/server.h"
#include "test/fakes/null_app.h"
#include "runtime/logger/logger.h"

namespace {

class CountingApp final : public fakes::NullApp {
 public:
  base::Status WritePoints(const base::Context&, const entity::Point&) override {
    points_.fetch_add(1, std::memory_order_relaxed);
    return base::Status();
  }
  base::Status WriteEvent(const base::Context&, const entity::Event&) override {
    events_.fetch_add(1, std::memory_order_relaxed);
    return base::Status();
  }

 private:
  std::atomic<uint64_t> points_{0}, events_{0};
};

// One configured device at the simulator's first address, with a tag for its system state.
std::shared_ptr<const service::BuiltinDevices> Devices() {
  model::Tag tag;
  tag.Tag.ID = "fire";
  tag.DataUnitType = 1;
  tag.SystemType = 1;
  tag.SystemAddress = 0;
  tag.BuildingSystemState = "fire";
  model::Device d{.Id = "d1", .ModelId = "m1"};
  d.Config.Settings.DeviceAddress = "100000000001";
  d.Config.Tags = {tag};
  auto devices = service::NewBuiltinDevices();
  devices->AddDevice(base::Context(), d);
  return devices;
}

}  // namespace

int main(int argc, char** argv) {
  logger::SetLevel(0);
  size_t threads = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 0;
  service::EventLoop loop({.ioThreads = threads, .workerThreads = threads});
  CountingApp app;
  const uint8_t centre[6] = {0, 0, 0, 0, 0, 0};
  auto server = service::NewServer(0, std::span<const uint8_t, 6>(centre, 6), 1, 0, app, Devices(), loop);
  if (base::Status st = server->start(base::Context()); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::printf("port=%u\n", server->localPort());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
