// The message-protection interface against the protection core it wraps:
// PLR_Sign + PLR_Analyze and PLR_Encrypt + PLR_Analyze for 1 KB, each beside
// SignMessage/EnvelopeMsg + AnalyzeMsg on the same keys. The ratio of the
// two is the interface's own overhead.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_keys.h"
#include "bench/crypto_pair.h"
#include "guard_api.h"
#include "protect/analyze.h"
#include "protect/envelope.h"
#include "protect/sign.h"
#include "protect/trailer.h"

namespace {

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

// Times `api` and `core` alternately; the ratio is the interface's rate as a
// share of the core's (1.0: no overhead of its own).
template <typename Api, typename Core>
void Compare(benchmark::State& state, Api api, Core core) {
  ApiSetup();
  guard::bench::TimePair(state, api, core);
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
