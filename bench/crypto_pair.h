// Times the system's operation and the raw library call it rests on side by
// side, alternating within every iteration, on the wall clock (so that
// waiting on a disk or a socket counts). The system's time is the
// benchmark's time; the counters give both rates and their ratio, the
// system's rate as a share of the raw one (1.0: as fast as the raw call),
// with the goal that ratio is held to where there is one.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace guard::bench {

// Counters that the summary table reads.
inline void ReportRates(benchmark::State& state, double ours_seconds, double raw_seconds, double goal = 0) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["per_s"] = ours_seconds > 0 ? iterations / ours_seconds : 0;
  state.counters["raw_per_s"] = raw_seconds > 0 ? iterations / raw_seconds : 0;
  state.counters["ratio"] = ours_seconds > 0 ? raw_seconds / ours_seconds : 0;
  if (goal > 0) state.counters["goal"] = goal;
}

// Each iteration times both sides, the first of them in turn: neither is
// always the one that runs on caches the other has just warmed or cooled.
template <typename Ours, typename Raw>
void TimePair(benchmark::State& state, Ours&& ours, Raw&& raw, double goal = 0) {
  using Clock = std::chrono::steady_clock;
  double ours_total = 0, raw_total = 0;
  bool oursFirst = true;
  const auto timed = [&](auto& side, const char* failure) {
    const auto start = Clock::now();
    if (side() != 0) state.SkipWithError(failure);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    double ours_seconds = 0, raw_seconds = 0;
    if (oursFirst) ours_seconds = timed(ours, "the system's operation failed");
    raw_seconds = timed(raw, "the raw call failed");
    if (!oursFirst) ours_seconds = timed(ours, "the system's operation failed");
    oursFirst = !oursFirst;
    // The library goes on iterating after a failure; the repetition is lost.
    if (state.error_occurred()) break;
    ours_total += ours_seconds;
    raw_total += raw_seconds;
    state.SetIterationTime(ours_seconds);
  }
  ReportRates(state, ours_total, raw_total, goal);
}

}  // namespace guard::bench
