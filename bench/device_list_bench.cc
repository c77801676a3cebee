// The device list of the diagnostics server (GET /devices): what a frame pays for the per-connection
// figures, and how long a list of many connections takes to read and serialise.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/alloc_counter.h"
#include "internal/model/model.h"
#include "internal/service/device_figures.h"
#include "internal/service/types.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"

namespace {

using service::DeviceFigures;
using service::DeviceRow;

// What the connection's strand records for one data frame that passed the checks and was answered.
void BM_FiguresPerFrame(benchmark::State& state) {
  const base::Time now = base::SystemClock().Now();
  DeviceFigures figures(now);
  figures.addressChanged("10000000000a");
  long before = bench_alloc::Count();
  for (auto _ : state) {
    figures.frameIn();
    figures.heard(now);
    figures.dataFrame(protocol::DataUnitBFFSystemState, now, now);
    figures.answered();
    benchmark::ClobberMemory();
  }
  bench_alloc::Report(state, before);
}
BENCHMARK(BM_FiguresPerFrame);

// The list of `n` connections, each heard from a configured device (a registry of `n` devices) with every
// figure set: each connection's row read (the address looked up in the registry), the rows put in
// connection order and the JSON written: what GET /devices does after copying the connection references.
void BM_DeviceList(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const base::Time now = base::SystemClock().Now();
  auto devices = service::NewBuiltinDevices();
  std::vector<std::unique_ptr<DeviceFigures>> figures;
  std::vector<std::string> remotes;
  for (size_t i = 0; i < n; ++i) {
    const std::string address = fmt::format("{:012x}", 0x100000000000ULL + i);
    model::Device d{.Id = fmt::format("device-{:05}", i), .ModelId = fmt::format("table-{}", i % 10)};
    d.Config.Settings.DeviceAddress = address;
    model::Tag& fire = d.Config.Tags.emplace_back();
    fire.Tag.ID = "fire";
    fire.DataUnitType = 1;
    fire.SystemType = 1;
    fire.SystemAddress = 1;
    fire.BuildingSystemState = "fire";
    devices->AddDevice(base::Context(), d);
    auto f = std::make_unique<DeviceFigures>(now);
    f->addressChanged(address);
    for (int k = 0; k < 1000; ++k) f->frameIn();
    f->heard(now);
    f->dataFrame(protocol::DataUnitBFFComponentState, now, now);
    f->commandSent(true, now);
    f->inspectionAnswered(now);
    figures.push_back(std::move(f));
    remotes.push_back(fmt::format("10.0.{}.{}:{}", i / 250, i % 250, 40000 + i % 20000));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<DeviceRow> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) rows.push_back(figures[i]->read(remotes[i], devices.get()));
    std::sort(rows.begin(), rows.end(), [](const DeviceRow& a, const DeviceRow& b) { return a.order < b.order; });
    std::string json = service::DeviceListJSON(rows);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["configured"] = static_cast<double>(devices->size());
}
BENCHMARK(BM_DeviceList)->Arg(19000)->Unit(benchmark::kMillisecond);

}  // namespace
