// Value processing speed: a typical tag's Value + Range per device value, against the same steps in
// plain double arithmetic as a baseline, and the decimal operations alone. Also counts heap
// allocations per operation (the 128-bit path should make none).
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "runtime/driver/convert/range.h"
#include "runtime/driver/convert/value.h"
#include "runtime/driver/entity/tag.h"
#include "runtime/utils/numberx/decimal.h"

namespace {

using numberx::Decimal;

// A 4-20 mA loop onto 0-100 %, two places, kept inside 0-100 by replacing with the bound.
entity::Tag TypicalTag() {
  entity::Tag tag;
  tag.TagValue.emplace();
  tag.TagValue->MinRaw = 4;
  tag.TagValue->MaxRaw = 20;
  tag.TagValue->MinValue = 0;
  tag.TagValue->MaxValue = 100;
  tag.Fixed = 2;
  tag.Range.emplace();
  tag.Range->MinValue = 0;
  tag.Range->MaxValue = 100;
  tag.Range->Active = "boundary";
  return tag;
}

// Every 16-bit device value in turn, as a device analog reading arrives. Argument 0: the value
// itself; 1: the value in tenths (a fraction in every value).
void BM_ValueRange(benchmark::State& state) {
  const entity::Tag tag = TypicalTag();
  const Decimal unit = Decimal::Parse(state.range(0) ? "0.1" : "1").value();
  uint16_t raw = 0;
  long before = bench_alloc::Count();
  for (auto _ : state) {
    Decimal v = convert::Value(tag, Decimal::FromInt64(raw++).Mul(unit));
    convert::RangeResult r = convert::Range(tag.Range, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
  bench_alloc::Report(state, before);
}
BENCHMARK(BM_ValueRange)->Arg(0)->Arg(1);

// Baseline: the same steps in doubles (inexact; shows what exactness costs).
void BM_ValueRangeDoubleBaseline(benchmark::State& state) {
  const entity::Tag tag = TypicalTag();
  uint16_t raw = 0;
  for (auto _ : state) {
    const auto& tv = *tag.TagValue;
    double v = (raw++ - *tv.MinRaw) / (*tv.MaxRaw - *tv.MinRaw) * (*tv.MaxValue - *tv.MinValue) + *tv.MinValue;
    v = std::round(v * 100) / 100;
    double out = v < *tag.Range->MinValue ? *tag.Range->MinValue : (v > *tag.Range->MaxValue ? *tag.Range->MaxValue : v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ValueRangeDoubleBaseline);

// ---- decimal operations alone ----

std::vector<Decimal> Operands(bool big) {
  std::vector<Decimal> out;
  for (int i = 1; i <= 64; ++i) {
    std::string text = big ? std::to_string(i) + "3456789012345678901234567890123456789.25"
                           : std::to_string(i * 37) + "." + std::to_string(i % 10);
    out.push_back(Decimal::Parse(text).value());
  }
  return out;
}

enum Op { kAdd, kMul, kDiv, kRound, kCmp, kToDouble };

template <Op op>
void BM_Decimal(benchmark::State& state) {
  const std::vector<Decimal> xs = Operands(state.range(0) != 0);
  size_t i = 0;
  long before = bench_alloc::Count();
  for (auto _ : state) {
    const Decimal& a = xs[i % xs.size()];
    const Decimal& b = xs[(i + 7) % xs.size()];
    ++i;
    if constexpr (op == kAdd) benchmark::DoNotOptimize(a.Add(b));
    if constexpr (op == kMul) benchmark::DoNotOptimize(a.Mul(b));
    if constexpr (op == kDiv) benchmark::DoNotOptimize(a.Div(b));
    if constexpr (op == kRound) benchmark::DoNotOptimize(a.Round(0));
    if constexpr (op == kCmp) benchmark::DoNotOptimize(a.Cmp(b));
    if constexpr (op == kToDouble) benchmark::DoNotOptimize(a.ToDouble());
  }
  bench_alloc::Report(state, before);
}
// Argument 0: 128-bit coefficients (device values); 1: 40-digit coefficients (arbitrary precision).
BENCHMARK(BM_Decimal<kAdd>)->Arg(0)->Arg(1);
BENCHMARK(BM_Decimal<kMul>)->Arg(0)->Arg(1);
BENCHMARK(BM_Decimal<kDiv>)->Arg(0)->Arg(1);
BENCHMARK(BM_Decimal<kRound>)->Arg(0)->Arg(1);
BENCHMARK(BM_Decimal<kCmp>)->Arg(0)->Arg(1);
BENCHMARK(BM_Decimal<kToDouble>)->Arg(0)->Arg(1);

void BM_DecimalFromDouble(benchmark::State& state) {
  std::vector<double> xs;
  for (int i = 0; i < 64; ++i) xs.push_back(state.range(0) ? i * 0.37 + 0.01 : i * 100.0);
  size_t i = 0;
  long before = bench_alloc::Count();
  for (auto _ : state) benchmark::DoNotOptimize(Decimal::FromDouble(xs[i++ % xs.size()]));
  bench_alloc::Report(state, before);
}
// Argument 0: whole numbers (bounds of settings); 1: fractions (the shortest-text path).
BENCHMARK(BM_DecimalFromDouble)->Arg(0)->Arg(1);

}  // namespace
