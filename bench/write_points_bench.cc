// WritePoints CPU per point with a transport that only takes the message: one field and five fields,
// on one thread and on two threads writing different devices (the value cache and the logger must not
// serialise them).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/driver/app/app.h"
#include "runtime/driver/config.h"
#include "runtime/logger/logger.h"

namespace {

class NullMQ final : public mq::MQ {
 public:
  void PublishAsync(const base::Context&, std::span<const std::string>, std::string_view payload,
                    mq::Completion* done) override {
    benchmark::DoNotOptimize(payload.data());
    done->Done({base::Status::Ok()});
  }
};

driver::RuntimeApp& App() {
  static driver::RuntimeApp* app = [] {
    driver::Cfg.Project = "p1";
    logger::SetDefault(logger::NewLogger(logger::StderrSink(), false, 1));  // info: no debug lines
    return new driver::RuntimeApp(mq::Transport{std::make_shared<NullMQ>(), nullptr});
  }();
  return *app;
}

// A device's point of `n` fields: scaled integers, one with a range check that reads and stores the
// value cache on every point.
entity::Point MakePoint(int n, int thread) {
  entity::Point p;
  p.Table = "t1";
  p.ID = "dev-" + std::to_string(thread);
  p.CID = "c1";
  p.UnixTime = 1700000000000;
  for (int i = 0; i < n; ++i) {
    entity::Tag tag;
    tag.ID = "tag" + std::to_string(i);
    tag.TagValue = entity::TagValue{.MinValue = 0, .MaxValue = 100, .MinRaw = 0, .MaxRaw = 1000};
    tag.Fixed = 1;
    if (i == 0) {
      entity::RangeCondition c{.Mode = "delta", .Condition = "greater", .Value = 1000, .InvalidType = "jump"};
      tag.Range = entity::Range{.Method = "invalid", .Conditions = {c}, .Active = "discard"};
    }
    p.Fields.push_back({std::move(tag), int16_t(200 + i)});
  }
  return p;
}

void BM_WritePoints(benchmark::State& state) {
  driver::RuntimeApp& app = App();
  const entity::Point point = MakePoint(static_cast<int>(state.range(0)), state.thread_index());
  const base::Context ctx;
  for (auto _ : state) {
    base::Status st = app.WritePoints(ctx, point);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoints)->Arg(1)->Arg(5)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
