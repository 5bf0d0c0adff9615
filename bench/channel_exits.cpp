// What the channel exits cost. Messages per second over a sender/receiver
// channel with the message exit at both ends (both ends in this process, as
// the agent runs a channel to a queue manager under the same root), beside
// the same channel without exits; for the letters that seal (E), the
// security exits of both ends prove the partners first, once per channel
// run. Counters: per_s, the plain channel's raw_per_s, measured alternating
// batch by batch, and their ratio. Also, as rates alone (no channel moves
// anything there, so no channel's rate compares with them), the exits'
// protection steps with the partner set as the security exchange sets it,
// and 1 KB message segments of a client channel through the send and receive
// exits once the security exchange has proved the partners. 1 KB messages;
// real time throughout, since the channel waits on its socket pair and the
// store on the disk.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_mq.h"
#include "tests/exits/channel_end.h"
#include "tests/exits/exchange.h"
#include "tests/exits/exit_node.h"
#include "tests/exits/private_var.h"

namespace {

using guard::bench::Root;
using guard::testing::ChannelEnd;

constexpr int kBatch = 100;
constexpr size_t kBodySize = 1024;
const char* const kExitLibrary = GUARD_BINARY_DIR "/exits/plr_exit.so";

// One system for the run: a database with the administrator (who signs) and
// bob (for whom the steps envelope), and its configuration file at a /var of
// this process's own. Both ends of each channel are of this system, so its
// partner list names its own administrator.
class ExitSystem {
 public:
  static ExitSystem& Get() {
    static ExitSystem system;
    return system;
  }
  bool ready() const { return ready_ && library_ != nullptr; }
  MQ_CHANNEL_EXIT* entry(const char* name = "PLR_Exit") const {
    return reinterpret_cast<MQ_CHANNEL_EXIT*>(dlsym(library_, name));
  }

 private:
  ExitSystem() {
    node_.AddUser("bob");
    ready_ = guard::testing::UsePrivateVar(node_.var());
    node_.Configure({"PELORINE_CCSID=819", "PELORINE_CHANNEL_PARTNERS=adminA"});
    setenv("PELORINE_MQ_EXIT_PATH", GUARD_BINARY_DIR "/exits", 1);
    library_ = dlopen(kExitLibrary, RTLD_NOW | RTLD_LOCAL);
  }

  guard::testing::ExitNode node_{"adminA"};
  bool ready_ = false;
  void* library_ = nullptr;
};

// The security exit of both ends where the letters seal for the partner.
const char* const kExchange = "plr_exit(Sec_Exit)";

// Messages moved over a channel and the time the channel took.
struct Moved {
  size_t messages = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
};

// One batch through TO.QM2 of a fresh root, with `exitData` at both ends'
// message exits and `securityExit` at both ends, or without exits when
// `exitData` is NULL; what it moved is added to `moved`. False, with the
// reason in `error`, when the channel did not end normally.
bool RunBatch(const char* exitData, const char* securityExit, Moved& moved, std::string& error) {
  Root root;
  if (exitData != nullptr) {
    guard::bench::CreateChannelPair("plr_exit(PLR_Exit)", exitData, securityExit);
  } else {
    guard::bench::CreateChannelPair();
  }
  guard::bench::PutBatch(kBatch, kBodySize);
  const guard::mq::ChannelResult result = guard::bench::RunChannel(moved.seconds);
  moved.messages += result.messages;
  if (!result.ok) error = result.detail;
  return result.ok;
}

void Report(benchmark::State& state, double rate, double plainRate) {
  state.counters["per_s"] = rate;
  state.counters["raw_per_s"] = plainRate;
  state.counters["ratio"] = plainRate > 0 ? rate / plainRate : 0;
}

// The rate of steps that have no raw operation of their own beside them.
void ReportRate(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["per_s"] = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
}

// Each iteration runs a batch over the plain channel and one over the
// channel with the exits, so that both see the same load.
void BM_ChannelWithExits(benchmark::State& state, const char* exitData, const char* securityExit) {
  if (!ExitSystem::Get().ready()) {
    state.SkipWithError("no private mount namespace or exit library");
    return;
  }
  Moved plain;
  Moved exits;
  std::string error;
  for (auto _ : state) {
    if (!RunBatch(nullptr, nullptr, plain, error) || !RunBatch(exitData, securityExit, exits, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  if (error.empty()) Report(state, exits.rate(), plain.rate());
}

// K10T3600 reuses a message key for 10 further messages within an hour; it
// has no key to reuse where nothing is sealed (A).
#define CHANNEL_CASE(name, ...)                          \
  BENCHMARK_CAPTURE(BM_ChannelWithExits, name, __VA_ARGS__) \
      ->UseRealTime()                                     \
      ->Unit(benchmark::kMillisecond)                     \
      ->Iterations(10)
CHANNEL_CASE(sign_A, "A", "");
CHANNEL_CASE(sign_reused_AK10T3600, "AK10T3600", "");
CHANNEL_CASE(hmac_H, "H", "");
CHANNEL_CASE(hmac_reused_H1000, "H1000", "");
CHANNEL_CASE(envelope_E, "E", kExchange);
CHANNEL_CASE(envelope_reused_EK10T3600, "EK10T3600", kExchange);
CHANNEL_CASE(sign_envelope_AE, "AE", kExchange);
CHANNEL_CASE(sign_envelope_reused_AEK10T3600, "AEK10T3600", kExchange);

// One message through a sending and a receiving message exit, with the
// partners set as the security exchange sets them.
void BM_ExitStepsWithPartner(benchmark::State& state, const char* exitData) {
  if (!ExitSystem::Get().ready()) {
    state.SkipWithError("no private mount namespace or exit library");
    return;
  }
  MQ_CHANNEL_EXIT* entry = ExitSystem::Get().entry();
  ChannelEnd sender("TO.QM2", MQCHT_SENDER);
  ChannelEnd receiver("TO.QM2", MQCHT_RECEIVER, "QM2");
  ChannelEnd::Exit& send = sender.Add(entry, MQXT_CHANNEL_MSG_EXIT, exitData);
  ChannelEnd::Exit& check = receiver.Add(entry, MQXT_CHANNEL_MSG_EXIT, exitData);
  if (sender.Call(send, MQXR_INIT) != MQXCC_OK || receiver.Call(check, MQXR_INIT) != MQXCC_OK) {
    state.SkipWithError("the exits did not start");
    return;
  }
  std::string("bob").copy(sender.Area()->remoteUserID, 47);
  std::string("adminA").copy(receiver.Area()->remoteUserID, 47);
  const std::vector<uint8_t> message = guard::testing::TransmissionMessage(std::string(kBodySize, 'm'));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<uint8_t> data = message;
    if (sender.Call(send, MQXR_MSG, data) != MQXCC_OK || receiver.Call(check, MQXR_MSG, data) != MQXCC_OK ||
        data.size() != message.size()) {
      state.SkipWithError("a message did not come through");
      break;
    }
  }
  ReportRate(state, start);
  sender.Call(send, MQXR_TERM);
  receiver.Call(check, MQXR_TERM);
}
BENCHMARK_CAPTURE(BM_ExitStepsWithPartner, sign_A, "A")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExitStepsWithPartner, envelope_E, "E")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExitStepsWithPartner, envelope_reused_EK1000, "EK1000")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExitStepsWithPartner, sign_envelope_AE, "AE")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExitStepsWithPartner, sign_envelope_reused_AEK1000, "AEK1000")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One end of a client channel with its security exit and one segment exit.
struct ClientEnd {
  ClientEnd(MQLONG type, const char* segmentExit, MQLONG segmentExitId, const char* letters)
      : end("APP.SVRCONN", type, "QM2"),
        security(end.Add(ExitSystem::Get().entry("Sec_Exit"), MQXT_CHANNEL_SEC_EXIT, "")),
        segments(end.Add(ExitSystem::Get().entry(segmentExit), segmentExitId, letters)) {}
  bool Start() { return end.Call(security, MQXR_INIT) == MQXCC_OK && end.Call(segments, MQXR_INIT) == MQXCC_OK; }
  ChannelEnd end;
  ChannelEnd::Exit& security;
  ChannelEnd::Exit& segments;
};

// A 1 KB message segment from the client through its send exit and the
// server's receive exit.
void BM_ClientSegments(benchmark::State& state, const char* letters) {
  if (!ExitSystem::Get().ready()) {
    state.SkipWithError("no private mount namespace or exit library");
    return;
  }
  ClientEnd client(MQCHT_CLNTCONN, "Send_Exit", MQXT_CHANNEL_SEND_EXIT, letters);
  ClientEnd server(MQCHT_SVRCONN, "Rec_Exit", MQXT_CHANNEL_RCV_EXIT, letters);
  if (!client.Start() || !server.Start()) {
    state.SkipWithError("the exits did not start");
    return;
  }
  const guard::testing::ExchangeRun run =
      guard::testing::RunExchange(server.end, server.security, client.end, client.security);
  if (run.initiator != MQXCC_OK || run.responder != MQXCC_OK) {
    state.SkipWithError("the security exchange failed");
    return;
  }
  std::vector<uint8_t> segment(10 + kBodySize, 'm');
  segment[9] = 0x86;  // a message segment
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<uint8_t> data = segment;
    if (client.end.Call(client.segments, MQXR_XMIT, data) != MQXCC_OK ||
        server.end.Call(server.segments, MQXR_XMIT, data) != MQXCC_OK || data != segment) {
      state.SkipWithError("a segment did not come through");
      break;
    }
  }
  ReportRate(state, start);
}
BENCHMARK_CAPTURE(BM_ClientSegments, sign_A, "A")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ClientSegments, sign_envelope_AE, "AE")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
