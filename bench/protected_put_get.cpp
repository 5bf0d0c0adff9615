// Protected put and get on the embedded queue manager: S_MQPUT + S_MQGET of
// 1 KB under a signing, an enveloping and a sign-then-envelope request, each
// beside plain MQPUT + MQGET of the same message on the same queue, with
// non-persistent and persistent messages. The ratio is what the protection
// adds to the queue manager's own work. The users' keys come from a database
// server in a private data directory, made by the administration program.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_mq.h"
#include "bench/crypto_pair.h"
#include "plr_api.h"
#include "tests/api/api_users.h"

namespace {

using guard::testing::kRecipient;
using guard::testing::kSigner;

constexpr MQLONG kSize = 1024;
// Room for the trailer and the signature or wrapped key in front of it.
constexpr MQLONG kRoom = 512;
constexpr char kQmgr[] = "BENCH";
constexpr char kQueue[] = "APP.ORDERS";

// The database server with its users and the queue manager, shared by every
// run and removed at exit.
struct System {
  System() {
    guard::testing::CreateApiUsers(admin);
    guard::bench::CreateQueueManager(kQmgr, {kQueue, PLRS_PROBLEM_QUEUE});
  }
  guard::testing::AdminSystem admin;
  guard::bench::Root root;
};

void SharedSystem() { static System system; }

PLRS_ARGS Request(MQLONG request, const guard::testing::ApiUser& user, MQLONG trailers) {
  PLRS_ARGS args{};
  args.request_id = request;
  std::strncpy(args.user_id, user.id, sizeof args.user_id - 1);
  std::strncpy(args.passw, user.password, sizeof args.passw - 1);
  std::strncpy(args.dest_id, kRecipient.id, sizeof args.dest_id - 1);
  args.numTrailers = trailers;
  return args;
}

// One message through the queue, with or without the wrappers.
class Round {
 public:
  Round(MQLONG request, bool persistent)
      : put_(Request(request, kSigner, 0)),
        get_(Request(0, kRecipient, request == PLRS_SIGN_THEN_ENCRYPT ? 2 : 0)),
        persistence_(persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT),
        out_(conn_.Open(kQueue, MQOO_OUTPUT | MQOO_INPUT_SHARED)) {}

  // S_MQPUT + S_MQGET; 0 when the plain message came back, else the reason.
  MQLONG Protected() {
    MQMD md = Descriptor();
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc = MQCC_OK, reason = MQRC_NONE, length = 0;
    PLRS_ARGS put = put_;
    S_MQPUT(&put, conn_.hconn, out_, &md, &pmo, kSize, body_.data(), &cc, &reason);
    if (cc != MQCC_OK) return reason;
    MQMD got = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    PLRS_ARGS get = get_;  // the get writes the sender into its record
    S_MQGET(&get, conn_.hconn, out_, &got, &gmo, kSize + kRoom, buffer_.data(), &length, &cc, &reason);
    return Checked(cc, reason, length);
  }

  // MQPUT + MQGET of the same message; 0 or the reason.
  MQLONG Plain() {
    MQMD md = Descriptor();
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc = MQCC_OK, reason = MQRC_NONE, length = 0;
    MQPUT(conn_.hconn, out_, &md, &pmo, kSize, body_.data(), &cc, &reason);
    if (cc != MQCC_OK) return reason;
    MQMD got = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    MQGET(conn_.hconn, out_, &got, &gmo, kSize + kRoom, buffer_.data(), &length, &cc, &reason);
    return Checked(cc, reason, length);
  }

 private:
  MQMD Descriptor() const {
    MQMD md = {MQMD_DEFAULT};
    md.Persistence = persistence_;
    return md;
  }
  MQLONG Checked(MQLONG cc, MQLONG reason, MQLONG length) const {
    if (cc != MQCC_OK) return reason;
    return length == kSize && std::memcmp(buffer_.data(), body_.data(), kSize) == 0 ? 0 : -1;
  }

  const PLRS_ARGS put_, get_;
  const MQLONG persistence_;
  guard::bench::Connection conn_{kQmgr};
  const MQHOBJ out_;
  std::vector<char> body_ = std::vector<char>(kSize, 'm');
  std::vector<char> buffer_ = std::vector<char>(kSize + kRoom);
};

// range(0): the request; range(1): 1 for persistent messages.
void ProtectedPutGet(benchmark::State& state) {
  SharedSystem();
  PLR_APICONTEXT context{};
  if (const int rc = S_MQCreateAPIContext(&context); rc != 0) {
    state.SkipWithError(S_MQErrorMsg(rc));
    return;
  }
  Round round(static_cast<MQLONG>(state.range(0)), state.range(1) != 0);
  // One checked round first, so that a set-up fault is named.
  if (const MQLONG reason = round.Protected(); reason != 0) {
    state.SkipWithError(reason > 0 ? S_MQErrorMsg(reason) : "the message came back altered");
  } else {
    guard::bench::TimePair(state, [&] { return round.Protected(); }, [&] { return round.Plain(); });
    state.SetItemsProcessed(state.iterations());
  }
  S_MQDestroyAPIContext(&context);
}

BENCHMARK(ProtectedPutGet)
    ->ArgNames({"request", "persistent"})
    ->ArgsProduct({{PLRS_SIGN, PLRS_ENCRYPT, PLRS_SIGN_THEN_ENCRYPT}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
