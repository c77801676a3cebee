// Data unit decoding per type, and the whole path of a received frame: parse, decode, answer.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "pkg/base/timefmt.h"
#include "pkg/protocol/answer.h"
#include "pkg/protocol/data_unit.h"
#include "pkg/protocol/decoder.h"
#include "pkg/protocol/test_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Objects stamped in the minute of the frame itself (2026-12-15 12:00), as live reports are.
const Bytes kStamp = {5, 0, 12, 15, 12, 26};
// An object stamped hours before its frame (a replayed record).
const Bytes kOldStamp = {10, 9, 8, 5, 3, 26};

// Byte by byte: GCC 12 at -O3 warns falsely about range inserts into small vectors.
Bytes Repeat(const Bytes& object, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    for (uint8_t b : object) out.push_back(b);
  }
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  for (uint8_t x : b) a.push_back(x);
  return a;
}

// Ten different components of one system, `per` analog values each, all in one second.
Bytes AnalogObjects(int components, int per) {
  Bytes out;
  for (int c = 0; c < components; ++c) {
    for (int a = 0; a < per; ++a) {
      out = Cat(out, Cat({1, 1, 2, 0, 0, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(3 + a), 25, 0}, kStamp));
    }
  }
  return out;
}

protocol::PDU Parsed(uint8_t type, uint8_t count, Bytes data) {
  auto frame = protocol::testing_frames::Frame({.seq = 1, .type = type, .count = count, .data = std::move(data)});
  return *protocol::Unmarshal(std::span<const uint8_t>(frame));
}

Bytes ComponentStateObject(const Bytes& stamp = kStamp) {
  Bytes o = {1, 2, 3, 0x0a, 0x0b, 0xc0, 0xff, 0x01, 0x01};
  Bytes description = {0xBB, 0xF0, 0xBE, 0xAF};  // GBK text padded with NUL bytes
  description.resize(31, 0);
  return Cat(Cat(o, description), stamp);
}

// Decoding one parsed unit through the registry; args: data unit type, objects declared.
void BM_Decode(benchmark::State& state) {
  const auto type = static_cast<uint8_t>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  protocol::PDU pdu;
  switch (type) {
    case 1: pdu = Parsed(1, n, Repeat(Cat({1, 1, 0x03, 0x01}, kStamp), n)); break;
    case 2: pdu = Parsed(2, n, Repeat(ComponentStateObject(), n)); break;
    case 3: pdu = Parsed(3, n, AnalogObjects(n / 2, 2)); break;  // n/2 components with 2 values each
    case 4: pdu = Parsed(4, n, Repeat(Cat({1, 1, 0x21, 7}, kStamp), n)); break;
    case 21: pdu = Parsed(21, 1, Cat({0x21}, kStamp)); break;
    case 26: pdu = Parsed(26, 1, Cat({20}, Bytes(20, 'c'))); break;
    default: state.SkipWithError("no unit for this type"); return;
  }
  auto decoders = protocol::NewDataUnitDecoders(nullptr);
  long before = bench_alloc::Count();
  for (auto _ : state) {
    auto r = decoders->Decode(pdu);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  bench_alloc::Report(state, before);
}
BENCHMARK(BM_Decode)
    ->ArgNames({"type", "objects"})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({2, 1})
    ->Args({2, 10})
    ->Args({3, 2})
    ->Args({3, 20})
    ->Args({4, 1})
    ->Args({21, 1})
    ->Args({26, 1});

// A received 78-byte component-state frame, from bytes to the answer frame the connection sends.
// Arg 0: the object is stamped in the frame's minute; arg 1: hours earlier.
void BM_ReceiveComponentStateFrame(benchmark::State& state) {
  auto frame = protocol::testing_frames::Frame(
      {.seq = 1, .type = 2, .count = 1, .data = ComponentStateObject(state.range(0) == 0 ? kStamp : kOldStamp)});
  if (frame.size() != 78) state.SkipWithError("frame is not 78 bytes");
  auto decoders = protocol::NewDataUnitDecoders(nullptr);
  base::ManualClock clock(base::MakeLocalTime({2026, 12, 15, 12, 0, 30}));
  long before = bench_alloc::Count();
  for (auto _ : state) {
    auto pdu = protocol::Unmarshal(std::span<const uint8_t>(frame), clock);
    auto answer = protocol::AnswerFrame(*pdu, *decoders, clock);
    if (answer.Action != protocol::FrameAction::kConfirm || !answer.Answer) state.SkipWithError("not confirmed");
    benchmark::DoNotOptimize(answer);
  }
  bench_alloc::Report(state, before);
}
BENCHMARK(BM_ReceiveComponentStateFrame)->ArgName("oldStamp")->Arg(0)->Arg(1);

// Reading an entry's values as the mapping does, for scale.
void BM_ComponentStateFields(benchmark::State& state) {
  auto decoders = protocol::NewDataUnitDecoders(nullptr);
  auto entries = *decoders->Decode(Parsed(2, 1, ComponentStateObject()));
  long before = bench_alloc::Count();
  for (auto _ : state) {
    auto fields = entries.front()->Fields();
    benchmark::DoNotOptimize(fields);
  }
  bench_alloc::Report(state, before);
}
BENCHMARK(BM_ComponentStateFields);

}  // namespace
