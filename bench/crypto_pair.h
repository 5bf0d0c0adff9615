// Times the system's operation and the raw library call it rests on side by
// side, alternating within every iteration, on the wall clock (so that
// waiting on a disk or a socket counts). The system's time is the
// benchmark's time; the counters give both rates and their ratio, the
// system's rate as a share of the raw one (1.0: as fast as the raw call),
// with the goal that ratio is held to where there is one.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>

namespace guard::bench {

// Counters that the summary table reads.
inline void ReportRates(benchmark::State& state, double ours_seconds, double raw_seconds, double goal = 0) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["per_s"] = ours_seconds > 0 ? iterations / ours_seconds : 0;
  state.counters["raw_per_s"] = raw_seconds > 0 ? iterations / raw_seconds : 0;
  state.counters["ratio"] = ours_seconds > 0 ? raw_seconds / ours_seconds : 0;
  if (goal > 0) state.counters["goal"] = goal;
}

// Each iteration runs both sides, the first of them in turn: neither is
// always the one that runs on caches the other has just warmed or cooled.
// Each side gives the seconds it took, or a negative value when it failed.
// The first side's time is the benchmark's; returns both sides' totals.
template <typename First, typename Second>
std::pair<double, double> AlternatePair(benchmark::State& state, First&& first, Second&& second,
                                        const char* secondFailure = "the raw call failed") {
  double first_total = 0, second_total = 0;
  bool firstFirst = true;
  for (auto _ : state) {
    double first_seconds = 0, second_seconds = 0;
    if (firstFirst) first_seconds = first();
    second_seconds = second();
    if (!firstFirst) first_seconds = first();
    firstFirst = !firstFirst;
    if (first_seconds < 0 || second_seconds < 0) {
      state.SkipWithError(first_seconds < 0 ? "the system's operation failed" : secondFailure);
      // The library goes on iterating after a failure; the repetition is lost.
      break;
    }
    first_total += first_seconds;
    second_total += second_seconds;
    state.SetIterationTime(first_seconds);
  }
  return {first_total, second_total};
}

// The seconds `side` takes on the calling thread, negative when it fails.
template <typename Side>
double TimedOnThisThread(Side& side) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const int rc = side();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rc != 0 ? -1 : seconds;
}

// The system's operation beside the raw call, alternating.
template <typename Ours, typename Raw>
void TimePair(benchmark::State& state, Ours&& ours, Raw&& raw, double goal = 0) {
  const auto [ours_total, raw_total] =
      AlternatePair(state, [&] { return TimedOnThisThread(ours); }, [&] { return TimedOnThisThread(raw); });
  ReportRates(state, ours_total, raw_total, goal);
}

}  // namespace guard::bench
