// Frame codec speed: parsing, answering and time stamps. Also counts heap allocations per operation.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "pkg/base/bytes.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/encoder.h"
#include "pkg/protocol/test_frames.h"

namespace {

// The frame takes 32 bytes besides its data, so a total of 70 carries 38 data bytes and 2048
// carries 2016. The total must be at least 32, or the unsigned subtraction wraps to a huge vector
// size.
std::vector<uint8_t> FrameOfSize(size_t total) {
  return protocol::testing_frames::Frame(
      {.seq = 7, .type = 2, .count = 1, .data = std::vector<uint8_t>(total - 32, 0x11)});
}

void BM_Unmarshal(benchmark::State& state) {
  auto frame = FrameOfSize(static_cast<size_t>(state.range(0)));
  // Read after the frame is built, so the setup's allocations stay out of allocs/op.
  long before = bench_alloc::Count();
  for (auto _ : state) {
    auto r = protocol::Unmarshal(frame);
    benchmark::DoNotOptimize(r);
  }
  bench_alloc::Report(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Unmarshal)->Arg(70)->Arg(2048);

void BM_BuildAnswer(benchmark::State& state) {
  // Parsed once before the timed loop, so only building the answer is measured. The dereference
  // relies on this frame parsing successfully.
  auto received = *protocol::Unmarshal(FrameOfSize(70));
  long before = bench_alloc::Count();
  for (auto _ : state) {
    auto r = protocol::BuildAnswer(received, protocol::CommandConfirm);
    benchmark::DoNotOptimize(r);
  }
  bench_alloc::Report(state, before);
}
BENCHMARK(BM_BuildAnswer);

void BM_DecodeTime(benchmark::State& state) {
  // Seconds come first and the year last: this is 13:45:30 on 15 December 2026.
  const uint8_t stamp[6] = {30, 45, 13, 15, 12, 26};
  for (auto _ : state) {
    auto t = protocol::DecodeTime(stamp);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodeTime);

// The same stamp with an out-of-range day: the C library's normalisation path.
void BM_DecodeTimeNormalised(benchmark::State& state) {
  const uint8_t stamp[6] = {30, 45, 13, 31, 12, 26};
  for (auto _ : state) {
    auto t = protocol::DecodeTime(stamp);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodeTimeNormalised);

}  // namespace
