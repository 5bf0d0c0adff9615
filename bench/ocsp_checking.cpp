// OCSP checking, on the wall clock as a responder is waited on: a check of a
// user's chain (root, intermediate, user) answered from the answer cache
// beside the same check answered by the OpenSSL responder on loopback (three
// requests), alternating in one run; and what checking adds to signing and
// verifying a 1 KB message with RSA-SHA1 (keys held in memory): sign+verify
// with checking on, its answers from the cache (retention 300) or from the
// responder (retention 0), beside the same sign+verify with no check in
// force. The raw column is the check by the responder, and the unchecked
// sign+verify. The settings are read once into the thread's data area and
// then changed in place, so that both sides run on one area.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "area/data_area.h"
#include "bench/crypto_pair.h"
#include "core/status.h"
#include "pki/ocsp_settings.h"
#include "protect/analyze.h"
#include "protect/revocation.h"
#include "protect/sign.h"
#include "tests/pki/ocsp_pki.h"
#include "tests/protect/memory_keys.h"

namespace {

using namespace guard::testing::ocsp;

constexpr long kRetention = 300;
constexpr size_t kPayload = 1024;
// A responder on a busy machine may take seconds to answer one request. A
// check that gives up fails its repetition, and the benchmark library (1.7.1)
// crashes when it aggregates repetitions after a failed first one; so the
// benchmark waits as long as an answer takes, as its wall clock measures.
constexpr const char* kResponderTimeout = "15";

// The databases with the PKI, ALICE's keys in memory, the responder, and
// the thread's data area with its settings read (and the cache filled) by a
// first check.
struct System {
  System() {
    if (Register(pki) != guard::kOk) {
      error = "the PKI was not stored";
      return;
    }
    keys.AddUser("ALICE", "pw", 1024, kAlice);
    if (!responder.Start(ResponderSpec(0))) {
      error = "the responder did not start";
      return;
    }
    Settings settings = Checking(responder.Url(), std::to_string(kRetention).c_str());
    settings["TIMEOUT"] = kResponderTimeout;
    Apply(settings);
    pki.Use();
    SetStaticArea(&area, 1);
    if (area == nullptr || guard::Revocation().CheckUser("ALICE") != guard::kOcspNoAnswer)
      error = "the first check failed";
  }

  guard::testing::PkiSystem pki;
  guard::testing::MemoryKeys keys;
  guard::testing::UseKeys use{keys};
  guard::testing::OcspResponderProcess responder{pki.dir().path()};
  PPLRDAT area = nullptr;
  std::string error;
};

System* Made(benchmark::State& state) {
  static System system;
  if (!system.error.empty()) {
    state.SkipWithError(system.error.c_str());
    return nullptr;
  }
  return &system;
}

// The cache is asked only with a retention; without one every certificate
// goes to the responder.
int CheckAlice(PLRDAT& area, long retention) {
  area.OCSPOpts.lCacheRet = retention;
  return guard::Revocation().CheckUser("ALICE") == guard::kOcspNoAnswer ? 0 : 1;
}

void CheckFromCache(benchmark::State& state) {
  System* system = Made(state);
  if (system == nullptr) return;
  PLRDAT& area = *system->area;
  guard::bench::TimePair(state, [&] { return CheckAlice(area, kRetention); }, [&] { return CheckAlice(area, 0); });
  area.OCSPOpts.lCacheRet = kRetention;
}

// SignMessage, then AnalyzeMsg of the signed message, which checks ALICE
// when a check is in force.
int SignVerify(const std::vector<uint8_t>& payload, std::vector<uint8_t>& msg, std::vector<uint8_t>& out) {
  long len = static_cast<long>(msg.size());
  int rc = SignMessage(guard::kAnchorAppl, "ALICE", "pw", payload.data(), static_cast<long>(payload.size()),
                       msg.data(), &len, 4, nullptr, nullptr, guard::kSignRsaSha1);
  if (rc != guard::kOk) return rc;
  long outLen = static_cast<long>(out.size());
  return AnalyzeMsg(guard::kAnchorAppl, "ALICE", "pw", msg.data(), len, out.data(), &outLen, nullptr, nullptr,
                    nullptr, 0, nullptr, nullptr);
}

// Checking in force (scope GLOBAL) or not, as the settings would leave it.
void SetCheckingInForce(PLRDAT& area, bool on) {
  if (on) {
    area.OCSPOpts.Flag |= guard::kOcspScopeGlobal;
  } else {
    area.OCSPOpts.Flag &= static_cast<unsigned char>(~guard::kOcspScopeGlobal);
  }
}

void SignVerifyWithChecking(benchmark::State& state) {
  System* system = Made(state);
  if (system == nullptr) return;
  PLRDAT& area = *system->area;
  area.OCSPOpts.lCacheRet = state.range(0);
  const std::vector<uint8_t> payload(kPayload, 'p');
  std::vector<uint8_t> msg(kPayload + 4096), out(kPayload + 4096);
  guard::bench::TimePair(
      state,
      [&] {
        SetCheckingInForce(area, true);
        return SignVerify(payload, msg, out);
      },
      [&] {
        SetCheckingInForce(area, false);
        return SignVerify(payload, msg, out);
      });
  SetCheckingInForce(area, true);
  area.OCSPOpts.lCacheRet = kRetention;
}

// The responder side takes milliseconds a check: a fixed count keeps the run
// short, where the cached side alone would ask for thousands.
BENCHMARK(CheckFromCache)->Iterations(300)->UseManualTime();
BENCHMARK(SignVerifyWithChecking)->ArgName("retention")->Arg(kRetention)->Arg(0)->UseManualTime();

}  // namespace
