// What an application gets: the PLR_ calls with users of a real data
// directory, made by the administration program and served by the key
// server, each beside the raw OpenSSL operations it rests on with the same
// RSA keys, alternating: PLR_Sign + PLR_Analyze beside an RSA-SHA1 signature
// and its check; PLR_Encrypt + PLR_Analyze beside the wrap and unwrap of the
// message key and AES-128-CBC both ways; the same with key reuse beside
// AES-128-CBC both ways (at 1 KB also an HMAC-SHA1 of the body, an
// authenticated message by hand); PLR_EncryptAtOffsets + PLR_Analyze beside
// range encryption by hand. Every case runs on a thread of its own with its
// own API context.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/crypto_pair.h"
#include "bench/raw_ops.h"
#include "guard_api.h"
#include "keystore/key_lookup.h"
#include "tests/admin/admin_system.h"

namespace {

using guard::bench::ByteVec;
using guard::bench::Payload;
using guard::bench::RawKeyPair;

constexpr char kPassword[] = "pw";

// Message bodies under AES-128 and signatures with RSA-SHA1, chosen before
// the first protection call.
const bool kAlgorithmsChosen =
    setenv("PELORINE_SYM_ENCRYPT", "AES128", 1) == 0 && setenv("PELORINE_SIGNING_ALGORITHM", "RSASHA1", 1) == 0;

// Key-reuse limits under which a message key serves every message.
constexpr PLRLONG kReuseForever = 1'000'000'000;

const char* UserOf(int bits) { return bits == 2048 ? "BENCH2048" : "BENCH"; }

// The data directory, its key server and the users BENCH (1024 bits) and
// BENCH2048, shared by every case; the raw side's keys are the users' own,
// read back through the key lookups.
class System {
 public:
  static System& Get() {
    static System system;
    return system;
  }
  bool ready() const { return ready_; }
  const RawKeyPair& keys(int bits) const { return bits == 2048 ? keys2048_ : keys1024_; }

 private:
  System() {
    ready_ = admin_.Adm({"admin", "secret", "-s"}).exit_code == 0;
    for (int bits : {1024, 2048}) {
      ready_ = ready_ &&
               admin_.Adm({"admin", "secret", "-g", UserOf(bits), "-p", kPassword, "-l", std::to_string(bits)})
                       .exit_code == 0 &&
               Load(UserOf(bits), bits == 2048 ? keys2048_ : keys1024_);
    }
  }

  static bool Load(const char* id, RawKeyPair& keys) {
    unsigned char priv[2048];
    int privLen = 0;
    int16_t bits = 0;
    PPUBLICKEYS publ = nullptr;
    const bool ok = guard::GetPrivateKey(id, kPassword, priv, &privLen, &bits) == 0 && GetPublicKey(id, &publ) == 0 &&
                    guard::crypto::ParsePrivateKey({priv, static_cast<size_t>(privLen)}, keys.private_key) == 0 &&
                    guard::crypto::ParsePublicKey({publ->keys[0].publ_k, static_cast<size_t>(publ->keys[0].publ_klen)},
                                                  keys.public_key) == 0;
    std::free(publ);
    return ok;
  }

  guard::testing::AdminSystem admin_;
  RawKeyPair keys1024_, keys2048_;
  bool ready_ = false;
};

// An application thread with an API context of these key-reuse limits, as
// an application's own would have, that runs what it is handed, one piece
// at a time.
class ApplicationThread {
 public:
  explicit ApplicationThread(PLRLONG keyReuses) : thread_([this, keyReuses] { Serve(keyReuses); }) {}
  ~ApplicationThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ApplicationThread(const ApplicationThread&) = delete;
  ApplicationThread& operator=(const ApplicationThread&) = delete;

  // Runs `work` there and waits for it; false when the thread has no API
  // context, and then `work` did not run.
  bool Run(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    work_ = &work;
    changed_.notify_all();
    changed_.wait(lock, [&] { return work_ == nullptr; });
    return ready_;
  }

 private:
  void Serve(PLRLONG keyReuses) {
    PLR_APICONTEXT context{};
    context.nKeyReusesMax = keyReuses;
    const bool ready = PLR_CreateAPIContext(&context) == 0;
    std::unique_lock lock(mutex_);
    ready_ = ready;
    while (true) {
      changed_.wait(lock, [&] { return stop_ || work_ != nullptr; });
      if (stop_) break;
      if (ready_) (*work_)();
      work_ = nullptr;
      changed_.notify_all();
    }
    lock.unlock();
    if (ready) PLR_DestroyAPIContext(&context);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* work_ = nullptr;
  bool ready_ = false;
  bool stop_ = false;
  std::thread thread_;
};

bool SystemReady(benchmark::State& state) {
  if (System::Get().ready()) return true;
  state.SkipWithError("the data directory or its users could not be made");
  return false;
}

// Runs `body` on an application thread of its own with these key-reuse
// limits.
template <typename Body>
void OnApplicationThread(benchmark::State& state, PLRLONG keyReuses, Body body) {
  if (!SystemReady(state)) return;
  if (!ApplicationThread(keyReuses).Run(body)) state.SkipWithError("no API context");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A payload of range(0) bytes for the user of range(1) bits, and room for
// what protection adds to it.
struct Message {
  explicit Message(const benchmark::State& state)
      : bits(static_cast<int>(state.range(1))),
        user(UserOf(bits)),
        payload(Payload(static_cast<size_t>(state.range(0)))),
        wire(payload.size() + 4096),
        plain(wire.size()) {}
  int Analyze(PLRLONG length) {
    PLRLONG outLen = static_cast<PLRLONG>(plain.size());
    return PLR_Analyze(kPassword, wire.data(), length, plain.data(), &outLen);
  }
  // PLR_Encrypt for the user and PLR_Analyze of what it made.
  int EnvelopeAndOpen() {
    PLRLONG len = Room();
    const int rc = PLR_Encrypt(user, payload.data(), Size(), wire.data(), &len, nullptr, nullptr);
    return rc != 0 ? rc : Analyze(len);
  }
  PLRLONG Room() const { return static_cast<PLRLONG>(wire.size()); }
  PLRLONG Size() const { return static_cast<PLRLONG>(payload.size()); }

  int bits;
  const char* user;
  ByteVec payload, wire, plain;
};

void SignVerify(benchmark::State& state) {
  OnApplicationThread(state, 0, [&] {
    Message m(state);
    guard::bench::TimePair(
        state,
        [&] {
          PLRLONG len = m.Room();
          const int rc = PLR_Sign(m.user, kPassword, m.payload.data(), m.Size(), m.wire.data(), &len);
          return rc != 0 ? rc : m.Analyze(len);
        },
        [&] { return guard::bench::RawSignVerify(System::Get().keys(m.bits), m.payload); },
        state.range(0) <= 1024 ? 0.9 : 0.8);
  });
}

void Envelope(benchmark::State& state, bool reuse) {
  OnApplicationThread(state, reuse ? kReuseForever : 0, [&] {
    Message m(state);
    guard::bench::RawAes aes(m.payload.size(), reuse);
    guard::bench::RawAuthenticated authenticatedByHand(m.payload.size());
    const bool authenticated = reuse && state.range(0) <= 1024;
    const double goal = authenticated ? 0.9 : state.range(0) >= (1 << 20) ? 0.8 : 0;
    guard::bench::TimePair(
        state, [&] { return m.EnvelopeAndOpen(); },
        [&] {
          if (authenticated) return authenticatedByHand(m.payload);
          return (reuse ? 0 : guard::bench::RawWrapUnwrap(System::Get().keys(m.bits))) | aes(m.payload);
        },
        goal);
  });
}

void EnvelopeOpen(benchmark::State& state) { Envelope(state, false); }
void EnvelopeOpenWithKeyReuse(benchmark::State& state) { Envelope(state, true); }

// What key reuse gains: envelope and open through the API on two
// application threads, one whose message key serves every message and one
// that makes a new key for each, taking turns (each side timed on its own
// thread, a run of messages a turn, so that a side's first message after
// the other's turn weighs little); the gain is the rate with reuse over the
// rate without.
void KeyReuseGain(benchmark::State& state) {
  constexpr int kMessagesPerTurn = 32;
  if (!SystemReady(state)) return;
  ApplicationThread reusing(kReuseForever), renewing(0);
  Message withReuse(state), without(state);
  const auto turn = [](ApplicationThread& thread, Message& m) {
    double seconds = -1;
    const auto messages = [&] {
      int rc = 0;
      for (int i = 0; i < kMessagesPerTurn && rc == 0; ++i) rc = m.EnvelopeAndOpen();
      return rc;
    };
    if (!thread.Run([&] { seconds = guard::bench::TimedOnThisThread(messages); })) return -1.0;
    return seconds;
  };
  const auto [reused, renewed] = guard::bench::AlternatePair(
      state, [&] { return turn(reusing, withReuse); }, [&] { return turn(renewing, without); },
      "the operation without key reuse failed");
  const double messages = static_cast<double>(state.iterations()) * kMessagesPerTurn;
  state.counters["per_s"] = reused > 0 ? messages / reused : 0;
  state.counters["without_reuse_per_s"] = renewed > 0 ? messages / renewed : 0;
  state.counters["gain"] = reused > 0 ? renewed / reused : 0;
  state.counters["goal_gain"] = 20;
  state.SetBytesProcessed(static_cast<int64_t>(messages) * state.range(0));
}

void RangeEncryption(benchmark::State& state) {
  OnApplicationThread(state, 0, [&] {
    Message m(state);
    const std::vector<RANGE> ranges = guard::bench::HalfInRanges(m.payload.size());
    m.wire.resize(m.payload.size() + 32 * ranges.size() + 4096);
    guard::bench::RawRanges raw(m.payload, ranges);
    std::vector<RANGE> placed(ranges.size());
    guard::bench::TimePair(
        state,
        [&] {
          PLRLONG len = m.Room();
          const int rc = PLR_EncryptAtOffsets(m.user, m.payload.data(), m.Size(), m.wire.data(), &len, ranges.data(),
                                              static_cast<short>(ranges.size()), placed.data());
          return rc != 0 ? rc : m.Analyze(len);
        },
        [&] { return raw(System::Get().keys(m.bits)); }, state.range(0) >= (1 << 20) ? 0.8 : 0);
  });
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "bits"})->Args({1024, 1024})->Args({1024, 2048})->Args({1 << 20, 1024})->UseManualTime();
}

BENCHMARK(SignVerify)->Apply(Sizes);
BENCHMARK(EnvelopeOpen)->Apply(Sizes);
BENCHMARK(EnvelopeOpenWithKeyReuse)->Apply(Sizes);
BENCHMARK(KeyReuseGain)
    ->ArgNames({"bytes", "bits"})
    ->Args({1024, 1024})
    ->Args({1024, 2048})
    ->UseManualTime()
    ->Iterations(100);
BENCHMARK(RangeEncryption)->Apply(Sizes);

}  // namespace
