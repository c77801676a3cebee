// What a start costs in time and memory for its device registry. Builds a start configuration of
// `devices` devices spread over ten tables of `tags` tags each (every `ownEvery`-th device with two tags
// of its own: one replacing a table tag, one added), then runs what a start runs: the document read into
// the driver-instance configuration and each table's devices registered, with the configuration freed
// afterwards. Reports the registry's live heap (tcmalloc's generic.current_allocated_bytes), bytes per
// device, the resident set after the start, before and after the free memory is handed back, and the
// time.
//
//   bench_registry_memory [devices=20000] [tags=5] [ownEvery=0 (none)] [path=model|merged]
//
// path=merged registers each table's effective devices one by one (model::mergeConfig, then AddDevice);
// path=model registers each table at once (AddModel), where that exists.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gperftools/malloc_extension.h>

#include "internal/model/model.h"
#include "internal/service/types.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "runtime/logger/logger.h"

namespace {

constexpr int kTables = 10;

size_t LiveHeap() {
  size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return bytes;
}

// What the heap holds in memory: its pages less those handed back to the system.
size_t HeapCommitted() {
  size_t heap = 0, unmapped = 0;
  MallocExtension::instance()->GetNumericProperty("generic.heap_size", &heap);
  MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &unmapped);
  return heap - unmapped;
}

size_t Rss() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// One configured tag as the platform writes it: value settings and the protocol coordinates.
std::string TagJson(int i, bool own) {
  const int kind = i % 3;
  std::string coords;
  if (kind == 0) {
    coords = fmt::format(R"("dataUnitType":1,"systemType":1,"systemAddress":{},"buildingSystemState":"state{}")", i, i);
  } else if (kind == 1) {
    coords = fmt::format(
        R"("dataUnitType":2,"systemType":1,"systemAddress":0,"componentType":31,"componentAddress":"{:08X}",)"
        R"("buildingComponentRunningState":"fire")",
        i);
  } else {
    coords = fmt::format(R"("dataUnitType":21,"uitdRunningState":"uitd{}")", i);
  }
  return fmt::format(
      R"({{"id":"{}tag-{}","name":"测点 {}","fixed":2,"mod":1,)"
      R"("tagValue":{{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":1000}},{}}})",
      own ? "own-" : "", i, i, coords);
}

std::string Document(int devices, int tags, int ownEvery) {
  std::string doc = R"({"id":"inst","name":"bench","driverType":"uitd","device":{"settings":{"address":"1,0,0,0,0,0"}},)"
                    R"("tables":[)";
  for (int t = 0; t < kTables; ++t) {
    if (t > 0) doc += ',';
    fmt::format_to(std::back_inserter(doc), R"({{"id":"table-{}","project":"p","device":{{"tags":[)", t);
    for (int i = 0; i < tags; ++i) doc += (i > 0 ? "," : "") + TagJson(i, false);
    doc += R"(]},"devices":[)";
    bool first = true;
    for (int d = t; d < devices; d += kTables) {
      std::string own;
      if (ownEvery > 0 && d % ownEvery == 0) {
        // One tag filed under a table tag's key (replacing it) and one of its own.
        std::string replacing = TagJson(0, true);
        own = replacing + "," + TagJson(tags + 1, true);
      }
      fmt::format_to(std::back_inserter(doc),
                     R"({}{{"id":"device-{:07d}","device":{{"settings":{{"deviceAddress":"{:012X}"}},"tags":[{}]}}}})",
                     first ? "" : ",", d, 0x100000000000ULL + static_cast<uint64_t>(d), own);
      first = false;
    }
    doc += "]}";
  }
  doc += "]}";
  return doc;
}

// Registers one table as the start does.
template <typename Registry>
void Register(Registry& devices, const model::Model& m, bool merged) {
  const base::Context ctx;
  if constexpr (requires { devices.AddModel(ctx, m); }) {
    if (!merged) {
      devices.AddModel(ctx, m);
      return;
    }
  }
  for (const model::Device& d : model::mergeConfig(m).Devices) devices.AddDevice(ctx, d);
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int tags = argc > 2 ? std::atoi(argv[2]) : 5;
  const int ownEvery = argc > 3 ? std::atoi(argv[3]) : 0;
  const bool merged = argc > 4 && std::string(argv[4]) == "merged";
  logger::Default().SetLevel(2);
  const size_t rssBare = Rss();  // errors only: no line per device

  auto doc = std::make_unique<std::string>(Document(devices, tags, ownEvery));
  const size_t docBytes = doc->size();
  MallocExtension::instance()->ReleaseFreeMemory();
  const size_t heapBefore = LiveHeap() - docBytes;
  const size_t rssBefore = Rss();

  const auto t0 = std::chrono::steady_clock::now();
  std::shared_ptr<service::BuiltinDevices> registry = service::NewBuiltinDevices();
  {
    model::DriverInstance instance;
    if (base::Status st = base::json::Unmarshal(*doc, instance); !st.ok()) {
      std::fprintf(stderr, "document: %s\n", st.message().c_str());
      return 1;
    }
    for (const model::Model& m : instance.Models) Register(*registry, m, merged);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  doc.reset();  // the request goes once the start is answered

  const size_t heap = LiveHeap() - heapBefore;
  const size_t rssKept = Rss();
  MallocExtension::instance()->MarkThreadIdle();
  MallocExtension::instance()->ReleaseFreeMemory();
  const size_t rssReleased = Rss();
  const size_t live = LiveHeap();
  const double mib = 1024.0 * 1024.0;
  std::printf(
      "devices=%d tags=%d ownEvery=%d path=%s registered=%zu document=%.1f MiB\n"
      "start %.3f s; registry live heap %.1f MiB = %.0f B/device; process live heap %.1f MiB\n"
      "RSS bare %.1f MiB, with document %.1f MiB, after start %.1f MiB, after release %.1f MiB (%.2fx live heap)\n"
      "after release: RSS grown over the bare process %.1f MiB (%.2fx the registry); heap in memory %.1f MiB "
      "(%.2fx live heap)\n",
      devices, tags, ownEvery, merged ? "merged" : "model", registry->size(), static_cast<double>(docBytes) / mib,
      seconds, static_cast<double>(heap) / mib, static_cast<double>(heap) / devices, static_cast<double>(live) / mib,
      static_cast<double>(rssBare) / mib, static_cast<double>(rssBefore) / mib, static_cast<double>(rssKept) / mib,
      static_cast<double>(rssReleased) / mib, static_cast<double>(rssReleased) / static_cast<double>(live),
      static_cast<double>(rssReleased - rssBare) / mib,
      static_cast<double>(rssReleased - rssBare) / static_cast<double>(heap),
      static_cast<double>(HeapCommitted()) / mib,
      static_cast<double>(HeapCommitted()) / static_cast<double>(live));
  return 0;
}
