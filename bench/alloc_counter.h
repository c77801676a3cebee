// Counts heap allocations in a benchmark program. Include from exactly one file of the program: it
// replaces the global allocator (malloc underneath, so free is the matching release).
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

namespace bench_alloc {
inline std::atomic<long> g_allocs{0};

inline long Count() { return g_allocs.load(std::memory_order_relaxed); }

// Reports the allocations made since `before` per iteration as the counter "allocs/op".
inline void Report(benchmark::State& state, long before) {
  state.counters["allocs/op"] = static_cast<double>(Count() - before) / static_cast<double>(state.iterations());
}
}  // namespace bench_alloc

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  bench_alloc::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
