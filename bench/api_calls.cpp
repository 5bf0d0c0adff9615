// The message-protection interface against the protection core it wraps:
// PLR_Sign + PLR_Analyze and PLR_Encrypt + PLR_Analyze for 1 KB, each beside
// SignMessage/EnvelopeMsg + AnalyzeMsg on the same keys. The ratio of the
// two is the interface's own overhead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/bench_keys.h"
#include "guard_api.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/sign.h"
#include "protect/trailer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 1024;

// The thread's context, made once beside the key source.
void ApiSetup() {
  static const bool made = [] {
    Setup();
    PLR_APICONTEXT context{};
    return PLR_CreateAPIContext(&context) == 0;
  }();
  (void)made;
}

// Times `api` and `core` alternately and reports the interface's time, with
// both rates and their ratio as counters.
template <typename Api, typename Core>
void Compare(benchmark::State& state, Api api, Core core) {
  ApiSetup();
  double apiSeconds = 0, coreSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (api() != 0) state.SkipWithError("interface call failed");
    const auto middle = Clock::now();
    if (core() != 0) state.SkipWithError("core call failed");
    coreSeconds += std::chrono::duration<double>(Clock::now() - middle).count();
    const double apiTime = std::chrono::duration<double>(middle - start).count();
    apiSeconds += apiTime;
    state.SetIterationTime(apiTime);
  }
  state.counters["core_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) / coreSeconds);
  state.counters["api_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) / apiSeconds);
  // Interface time over core time: 1.0 means no overhead of its own.
  state.counters["ratio"] = benchmark::Counter(apiSeconds / coreSeconds);
}

std::vector<uint8_t> payload(kSize, 'p');
std::vector<uint8_t> wire(kSize + 4096);
std::vector<uint8_t> plain(kSize + 4096);

int ApiAnalyze(PLRLONG len) {
  PLRLONG outLen = static_cast<PLRLONG>(plain.size());
  return PLR_Analyze("pw", wire.data(), len, plain.data(), &outLen);
}

int CoreAnalyze(long len) {
  long outLen = static_cast<long>(plain.size());
  return AnalyzeMsg(guard::kAnchorAppl, "BENCH", "pw", wire.data(), len, plain.data(), &outLen, nullptr, nullptr,
                    nullptr, 0, nullptr, nullptr);
}

void SignAnalyze(benchmark::State& state) {
  Compare(
      state,
      [] {
        PLRLONG len = static_cast<PLRLONG>(wire.size());
        const int rc = PLR_Sign("BENCH", "pw", payload.data(), kSize, wire.data(), &len);
        return rc != 0 ? rc : ApiAnalyze(len);
      },
      [] {
        long len = static_cast<long>(wire.size());
        const int rc = SignMessage(guard::kAnchorAppl, "BENCH", "pw", payload.data(), kSize, wire.data(), &len, 4,
                                   nullptr, nullptr, 0);
        return rc != 0 ? rc : CoreAnalyze(len);
      });
}

void EncryptAnalyze(benchmark::State& state) {
  Compare(
      state,
      [] {
        PLRLONG len = static_cast<PLRLONG>(wire.size());
        const int rc = PLR_Encrypt("BENCH", payload.data(), kSize, wire.data(), &len, nullptr, nullptr);
        return rc != 0 ? rc : ApiAnalyze(len);
      },
      [] {
        long len = static_cast<long>(wire.size());
        const int rc = EnvelopeMsg(guard::kAnchorAppl, "BENCH", payload.data(), kSize, wire.data(), &len, 4,
                                   nullptr, nullptr);
        return rc != 0 ? rc : CoreAnalyze(len);
      });
}

}  // namespace

BENCHMARK(SignAnalyze)->UseManualTime();
BENCHMARK(EncryptAnalyze)->UseManualTime();
