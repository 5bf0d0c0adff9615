// Times the system's operation and the raw library call it wraps side by
// side, one after the other in every iteration, and reports the system's
// time as the benchmark's time with the ratio of the two as a counter.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace guard::bench {

template <typename Ours, typename Raw>
void TimePair(benchmark::State& state, Ours&& ours, Raw&& raw) {
  using Clock = std::chrono::steady_clock;
  double ours_total = 0, raw_total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (ours() != 0) state.SkipWithError("the system's operation failed");
    const auto middle = Clock::now();
    if (raw() != 0) state.SkipWithError("the raw call failed");
    const auto end = Clock::now();
    const double ours_seconds = std::chrono::duration<double>(middle - start).count();
    ours_total += ours_seconds;
    raw_total += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(ours_seconds);
  }
  state.counters["raw_us"] = benchmark::Counter(raw_total * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["raw_per_s"] =
      benchmark::Counter(raw_total, benchmark::Counter::kAvgIterations | benchmark::Counter::kInvert);
  state.counters["ratio"] = raw_total > 0 ? ours_total / raw_total : 0;
}

}  // namespace guard::bench
