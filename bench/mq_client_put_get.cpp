// The client binding's speed on the wall clock: a 1 KiB message put and got
// back over a client channel to a channel agent in another process, without
// and with send and receive exits at both ends, each alternating with the
// same put and get made locally on the server library, as a ratio. The
// program is a client (linked to plr_mqc); the server library is loaded
// beside it with its own symbols for the local side. The exits are the
// system's own (plr_exit's Send_Exit and Rec_Exit, blank letters: each
// message segment signed by the sending end and checked by the other), on a
// system of this run's own whose configuration file they read at a /var of
// this process's own, which the agent started from here shares.
#include <dlfcn.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/crypto_pair.h"
#include "platform/mq/mqi.h"
#include "tests/exits/exit_node.h"
#include "tests/exits/private_var.h"
#include "tests/platform/mq/serving_agent.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t kBodySize = 1024;
constexpr char kQmgr[] = "BENCH";
const std::string kTool = GUARD_BINARY_DIR "/mqtools/plr_mqm";
const std::string kExitDir = GUARD_BINARY_DIR "/exits";
constexpr char kSendExit[] = "plr_exit(Send_Exit)";
constexpr char kReceiveExit[] = "plr_exit(Rec_Exit)";

// The system the exits run on: a database with its administrator, who signs
// and checks at both ends, and the configuration file, made once for the
// run. False when this process cannot have a /var of its own.
bool ExitSystemReady() {
  static const bool ready = [] {
    static guard::testing::ExitNode node("adminA");
    if (!guard::testing::UsePrivateVar(node.var())) return false;
    node.Configure();
    setenv("PLRSDIR", node.dataDir().c_str(), 1);
    return true;
  }();
  return ready;
}

// The MQI calls a put and get needs, from one library.
struct Mqi {
  decltype(&MQCONN) conn;
  decltype(&MQDISC) disc;
  decltype(&MQOPEN) open;
  decltype(&MQPUT) put;
  decltype(&MQGET) get;
};

Mqi ClientMqi() { return {&MQCONN, &MQDISC, &MQOPEN, &MQPUT, &MQGET}; }

// The server library's calls: its own symbols first (RTLD_DEEPBIND), so that
// its calls to itself stay inside it.
bool LocalMqi(Mqi& out) {
  static void* library = dlopen(SERVER_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (library == nullptr) return false;
  out.conn = reinterpret_cast<decltype(&MQCONN)>(dlsym(library, "MQCONN"));
  out.disc = reinterpret_cast<decltype(&MQDISC)>(dlsym(library, "MQDISC"));
  out.open = reinterpret_cast<decltype(&MQOPEN)>(dlsym(library, "MQOPEN"));
  out.put = reinterpret_cast<decltype(&MQPUT)>(dlsym(library, "MQPUT"));
  out.get = reinterpret_cast<decltype(&MQGET)>(dlsym(library, "MQGET"));
  return out.conn && out.disc && out.open && out.put && out.get;
}

void SetName(char* field, size_t width, const char* name) {
  std::memset(field, ' ', width);
  std::memcpy(field, name, std::min(width, std::strlen(name)));
}

// A connection with one queue open for output and input; each call puts a
// message and gets it back (0, or 1 when a call failed).
class PutGet {
 public:
  PutGet(const Mqi& mqi, const char* queue) : mqi_(mqi) {
    char qmgr[MQ_Q_MGR_NAME_LENGTH];
    SetName(qmgr, sizeof qmgr, kQmgr);
    MQLONG cc, reason;
    mqi_.conn(qmgr, &hconn_, &cc, &reason);
    MQOD od = {MQOD_DEFAULT};
    SetName(od.ObjectName, sizeof od.ObjectName, queue);
    mqi_.open(hconn_, &od, MQOO_OUTPUT | MQOO_INPUT_SHARED, &hobj_, &cc, &reason);
    ok_ = reason == MQRC_NONE;
  }
  ~PutGet() {
    MQLONG cc, reason;
    mqi_.disc(&hconn_, &cc, &reason);
  }
  PutGet(const PutGet&) = delete;
  PutGet& operator=(const PutGet&) = delete;
  bool ok() const { return ok_; }

  int operator()() {
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc, put_reason, get_reason, length;
    mqi_.put(hconn_, hobj_, &md, &pmo, static_cast<MQLONG>(body_.size()), body_.data(), &cc, &put_reason);
    MQMD got = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    mqi_.get(hconn_, hobj_, &got, &gmo, static_cast<MQLONG>(buffer_.size()), buffer_.data(), &length, &cc,
             &get_reason);
    return put_reason == MQRC_NONE && get_reason == MQRC_NONE ? 0 : 1;
  }

 private:
  Mqi mqi_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
  bool ok_ = false;
  std::vector<char> body_ = std::vector<char>(kBodySize, 'm');
  std::vector<char> buffer_ = std::vector<char>(kBodySize);
};

bool Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return guard::testing::RunProgram(argv).exit_code == 0;
}

void SetClientExits(bool exits) {
  for (const char* name : {"PELORINE_MQ_SENDEXIT", "PELORINE_MQ_RCVEXIT"}) unsetenv(name);
  if (!exits) return;
  setenv("PELORINE_MQ_EXIT_PATH", kExitDir.c_str(), 1);
  setenv("PELORINE_MQ_SENDEXIT", kSendExit, 1);
  setenv("PELORINE_MQ_RCVEXIT", kReceiveExit, 1);
}

void BM_ClientPutGet(benchmark::State& state) {
  const bool exits = state.range(0) != 0;
  if (exits && !ExitSystemReady()) {
    state.SkipWithError("no private mount namespace for the exits' configuration file");
    return;
  }
  guard::testing::TempDir dir;
  setenv("PELORINE_MQ_ROOT", dir.path().c_str(), 1);
  SetClientExits(exits);
  std::vector<std::string> channel{"define-channel", kQmgr, "BENCH.SVRCONN", "--type=svrconn"};
  if (exits) {
    channel.insert(channel.end(), {std::string("--sendexit=") + kSendExit, std::string("--rcvexit=") + kReceiveExit});
  }
  Mqi local_mqi;
  if (!Tool({"create", kQmgr}) || !Tool({"define-local", kQmgr, "CLIENT.Q"}) ||
      !Tool({"define-local", kQmgr, "LOCAL.Q"}) || !Tool(channel) || !LocalMqi(local_mqi)) {
    state.SkipWithError("cannot set the queue manager up");
    return;
  }
  guard::mq::testing::ServingAgent agent(dir.path(), kQmgr, dir.File("ready"));
  if (!agent.ready()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  setenv("MQSERVER", agent.Server("BENCH.SVRCONN").c_str(), 1);
  {
    PutGet client(ClientMqi(), "CLIENT.Q");
    PutGet local(local_mqi, "LOCAL.Q");
    if (!client.ok() || !local.ok()) {
      state.SkipWithError("cannot connect");
      return;
    }
    guard::bench::TimePair(state, client, local);
    state.SetItemsProcessed(state.iterations());
  }
  SetClientExits(false);
}
BENCHMARK(BM_ClientPutGet)->ArgName("exits")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
