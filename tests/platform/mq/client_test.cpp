// The client binding (plr_mqc) against a queue manager in another process:
// the command-line tool sets the queue manager up, a channel agent serves it
// on loopback, and this process makes its MQI calls over a client channel.
// Nothing here links the server library.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mq/ccsid.h"
#include "platform/mq/mqi.h"
#include "tests/platform/mq/exit_log.h"
#include "tests/platform/mq/serving_agent.h"
#include "tests/support/capability.h"
#include "tests/support/child_process.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"

namespace guard::mq::testing {
namespace {

using guard::testing::ChildResult;
using guard::testing::RunInChild;
using guard::testing::RunProgram;
using Clock = std::chrono::steady_clock;

const std::string kTool = GUARD_BINARY_DIR "/mqtools/plr_mqm";
const std::string kExitDir = GUARD_BINARY_DIR "/tests/platform/mq";
constexpr char kQmgr[] = "QM";
constexpr char kQueue[] = "APP.Q";
constexpr char kChannel[] = "APP.SVRCONN";

std::string Field(const char* field, size_t width) {
  std::string s(field, strnlen(field, width));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void SetName(char* field, size_t width, const std::string& name) {
  std::memset(field, ' ', width);
  std::memcpy(field, name.data(), std::min(width, name.size()));
}

// One client connection for the length of a scope, with the calls the
// tests make through it; each returns the call's reason.
class Client {
 public:
  explicit Client(const std::string& qmgr = kQmgr) {
    char name[MQ_Q_MGR_NAME_LENGTH];
    SetName(name, sizeof name, qmgr);
    MQLONG cc;
    MQCONN(name, &hconn_, &cc, &reason_);
  }
  ~Client() {
    if (reason_ != MQRC_NONE) return;
    MQLONG cc, reason;
    MQDISC(&hconn_, &cc, &reason);
  }
  MQHCONN h() const { return hconn_; }
  MQLONG reason() const { return reason_; }

  MQLONG Open(const std::string& queue, MQLONG options, MQHOBJ& hobj) {
    MQOD od = {MQOD_DEFAULT};
    SetName(od.ObjectName, sizeof od.ObjectName, queue);
    MQLONG cc, reason;
    MQOPEN(hconn_, &od, options, &hobj, &cc, &reason);
    return reason;
  }
  MQLONG Put(MQHOBJ hobj, const std::string& body, MQMD* md = nullptr) {
    MQMD own = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc, reason;
    MQPUT(hconn_, hobj, md != nullptr ? md : &own, &pmo, static_cast<MQLONG>(body.size()),
          const_cast<char*>(body.data()), &cc, &reason);
    return reason;
  }
  MQLONG Put1(const std::string& queue, const std::string& body) {
    MQOD od = {MQOD_DEFAULT};
    SetName(od.ObjectName, sizeof od.ObjectName, queue);
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc, reason;
    MQPUT1(hconn_, &od, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()), &cc, &reason);
    return reason;
  }
  // A get into a buffer of `capacity`; `length` is the message's length.
  MQLONG Get(MQHOBJ hobj, MQLONG capacity, std::string& body, MQLONG& length, MQLONG wait_ms = 0,
             MQMD* md = nullptr) {
    MQMD own = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = wait_ms != 0 ? MQGMO_WAIT : MQGMO_NO_WAIT;
    gmo.WaitInterval = wait_ms;
    std::string buffer(static_cast<size_t>(capacity), '\0');
    length = -1;
    MQLONG cc, reason;
    MQGET(hconn_, hobj, md != nullptr ? md : &own, &gmo, capacity, buffer.data(), &length, &cc, &reason);
    body = length >= 0 ? buffer.substr(0, static_cast<size_t>(std::min(length, capacity))) : std::string();
    return reason;
  }

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQLONG reason_ = MQRC_NONE;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("qmgrs");
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    setenv("PELORINE_MQ_ROOT", root_.c_str(), 1);
    Tool({"create", kQmgr, "--ccsid=1208"});
    Tool({"define-local", kQmgr, kQueue});
  }
  void TearDown() override {
    agent_.reset();
    for (const char* name : {"MQSERVER", "PELORINE_MQ_ROOT", "PELORINE_MQ_EXIT_PATH", "MQ_TEST_EXIT_LOG",
                             "PELORINE_MQ_SCYEXIT", "PELORINE_MQ_SCYDATA", "PELORINE_MQ_SENDEXIT",
                             "PELORINE_MQ_SENDDATA", "PELORINE_MQ_RCVEXIT", "PELORINE_MQ_RCVDATA"}) {
      unsetenv(name);
    }
  }

  std::string Tool(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult r = RunProgram(argv, input);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }
  MQLONG Depth() { return std::stoi(Tool({"depth", kQmgr, kQueue})); }
  // The depth once the server has acted on the client's last confirmation:
  // a get returns to the client before the server removes the message, so
  // another connection may see it a moment longer.
  MQLONG DepthOnceSettled(MQLONG expected) {
    MQLONG depth = Depth();
    for (int i = 0; i < 100 && depth != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      depth = Depth();
    }
    return depth;
  }

  // The server-connection channel and an agent serving it; MQSERVER names it.
  void Serve(const std::vector<std::string>& channel_options = {}, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> define{"define-channel", kQmgr, kChannel, "--type=svrconn", "--replace"};
    define.insert(define.end(), channel_options.begin(), channel_options.end());
    Tool(define);
    agent_ = std::make_unique<ServingAgent>(root_, kQmgr, dir_.File("ready"), environment);
    ASSERT_TRUE(agent_->ready());
    setenv("MQSERVER", agent_->Server(kChannel).c_str(), 1);
  }

  guard::testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<ServingAgent> agent_;
};

TEST_F(ClientTest, CallsTravelToTheServedQueueManagerUnderTheMcaUser) {
  Serve({"--mcauser=appuser"});
  Client c;
  ASSERT_EQ(c.reason(), MQRC_NONE);
  EXPECT_EQ(InqQmgrCCSID(c.h()), 1208);
  MQHOBJ out = MQHO_UNUSABLE_HOBJ;
  ASSERT_EQ(c.Open(kQueue, MQOO_OUTPUT, out), MQRC_NONE);
  MQMD sent = {MQMD_DEFAULT};
  std::memcpy(sent.Format, MQFMT_STRING, 8);
  sent.Priority = 3;
  ASSERT_EQ(c.Put(out, "first", &sent), MQRC_NONE);
  EXPECT_NE(std::string(reinterpret_cast<char*>(sent.MsgId), 24), std::string(24, '\0')) << "MsgId came back";
  ASSERT_EQ(c.Put1(kQueue, "second"), MQRC_NONE);
  EXPECT_EQ(Depth(), 2);

  MQHOBJ in = MQHO_UNUSABLE_HOBJ;
  ASSERT_EQ(c.Open(kQueue, MQOO_INPUT_AS_Q_DEF, in), MQRC_NONE);
  std::string body;
  MQLONG length = 0;
  MQMD got = {MQMD_DEFAULT};
  ASSERT_EQ(c.Get(in, 100, body, length, 0, &got), MQRC_NONE);
  EXPECT_EQ(body, "first");
  EXPECT_EQ(std::memcmp(got.MsgId, sent.MsgId, 24), 0);
  EXPECT_EQ(Field(got.Format, 8), "MQSTR");
  EXPECT_EQ(got.Priority, 3);
  EXPECT_EQ(Field(got.UserIdentifier, 12), "appuser");
  ASSERT_EQ(c.Get(in, 100, body, length), MQRC_NONE);
  EXPECT_EQ(body, "second");
  EXPECT_EQ(DepthOnceSettled(0), 0);
}

// The reasons a local call gives, over the client.
TEST_F(ClientTest, FailingCallsGiveTheLocalReasons) {
  Serve();
  {
    Client wrong("OTHER.QM");
    EXPECT_EQ(wrong.reason(), MQRC_Q_MGR_NAME_ERROR);
  }
  Client c;
  ASSERT_EQ(c.reason(), MQRC_NONE);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  EXPECT_EQ(c.Open("NO.SUCH.QUEUE", MQOO_OUTPUT, hobj), MQRC_UNKNOWN_OBJECT_NAME);
  ASSERT_EQ(c.Open(kQueue, MQOO_INPUT_AS_Q_DEF | MQOO_OUTPUT, hobj), MQRC_NONE);
  std::string body;
  MQLONG length = 0;
  EXPECT_EQ(c.Get(hobj, 100, body, length), MQRC_NO_MSG_AVAILABLE);
  const std::string message(300, 'm');
  ASSERT_EQ(c.Put(hobj, message), MQRC_NONE);
  EXPECT_EQ(c.Get(hobj, 10, body, length), MQRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(length, 300);
  EXPECT_EQ(Depth(), 1) << "a message too long for the buffer stays";
  EXPECT_EQ(c.Get(hobj, 300, body, length), MQRC_NONE);
  EXPECT_EQ(body, message);
  EXPECT_EQ(c.Get(hobj + 100, 300, body, length), MQRC_HOBJ_ERROR);
  MQLONG cc, reason;
  MQHCONN unknown = c.h() + 100;
  MQCLOSE(unknown, &hobj, MQCO_NONE, &cc, &reason);
  EXPECT_EQ(reason, MQRC_HCONN_ERROR);
}

// The inquiry fills the caller's arrays as a local one does, also when the
// character array is too short.
TEST_F(ClientTest, InquiryFillsTheCallersArrays) {
  Serve();
  Client c;
  ASSERT_EQ(c.reason(), MQRC_NONE);
  MQOD od = {MQOD_DEFAULT};
  od.ObjectType = MQOT_Q_MGR;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc, reason;
  MQOPEN(c.h(), &od, MQOO_INQUIRE, &hobj, &cc, &reason);
  ASSERT_EQ(reason, MQRC_NONE);
  MQLONG selectors[] = {MQCA_Q_MGR_NAME, MQIA_CODED_CHAR_SET_ID};
  MQLONG ccsid = -1;
  char name[MQ_Q_MGR_NAME_LENGTH + 1] = {};
  MQINQ(c.h(), hobj, 2, selectors, 1, &ccsid, MQ_Q_MGR_NAME_LENGTH, name, &cc, &reason);
  EXPECT_EQ(reason, MQRC_NONE);
  EXPECT_EQ(ccsid, 1208);
  EXPECT_EQ(Field(name, MQ_Q_MGR_NAME_LENGTH), kQmgr);
  char short_name[10];
  std::memset(short_name, 'x', sizeof short_name);
  MQINQ(c.h(), hobj, 2, selectors, 1, &ccsid, sizeof short_name, short_name, &cc, &reason);
  EXPECT_EQ(cc, MQCC_WARNING);
  EXPECT_EQ(reason, MQRC_CHAR_ATTRS_TOO_SHORT);
  EXPECT_EQ(std::string(short_name, sizeof short_name), std::string(10, 'x'));
  MQINQ(c.h(), hobj, 2, selectors, 1, &ccsid, MQ_Q_MGR_NAME_LENGTH, nullptr, &cc, &reason);
  EXPECT_EQ(reason, MQRC_CHAR_ATTR_LENGTH_ERROR);
}

// MQSERVER names the channel, the transport and the address; a host may be
// given by name. One that is malformed gives 2058 without a connection.
TEST_F(ClientTest, MqserverNamesTheChannelAndWhereItsAgentListens) {
  Serve();
  const std::string address = agent_->Server("").substr(std::strlen("/TCP/"));
  const std::string port = address.substr(address.find('('));
  struct Case {
    std::string server;
    MQLONG reason;
  };
  const Case cases[] = {
      {"", MQRC_Q_MGR_NAME_ERROR},
      {"APP.SVRCONN", MQRC_Q_MGR_NAME_ERROR},
      {"APP.SVRCONN/UDP/" + address, MQRC_Q_MGR_NAME_ERROR},
      {"APP.SVRCONN/TCP/127.0.0.1", MQRC_Q_MGR_NAME_ERROR},
      {"APP.SVRCONN/TCP/" + address.substr(0, address.size() - 1), MQRC_Q_MGR_NAME_ERROR},
      {"APP.SVRCONN/TCP/127.0.0.1(99999)", MQRC_Q_MGR_NAME_ERROR},
      {"APP.SVRCONN/TCP/127.0.0.1(abc)", MQRC_Q_MGR_NAME_ERROR},
      {"APP.SVRCONN/TCP/" + address + " and more", MQRC_Q_MGR_NAME_ERROR},
      {"NO.SUCH.CHANNEL/TCP/" + address, MQRC_Q_MGR_NOT_AVAILABLE},
      {"APP.SVRCONN/TCP/no-such-host.invalid" + port, MQRC_Q_MGR_NOT_AVAILABLE},
      {"APP.SVRCONN/TCP/" + address, MQRC_NONE},
      {"APP.SVRCONN/tcp/localhost" + port, MQRC_NONE},
  };
  for (const auto& c : cases) {
    if (c.server.empty()) {
      unsetenv("MQSERVER");
    } else {
      setenv("MQSERVER", c.server.c_str(), 1);
    }
    EXPECT_EQ(Client().reason(), c.reason) << "MQSERVER=" << c.server;
  }
}

// An address that takes the connection and says nothing does not hold the
// client for ever.
TEST_F(ClientTest, SilentServerIsNotAvailable) {
  const guard::testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  setenv("MQSERVER", ("APP.SVRCONN/TCP/127.0.0.1(" + std::to_string(silent.port()) + ")").c_str(), 1);
  auto start = Clock::now();
  EXPECT_EQ(Client().reason(), MQRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

TEST_F(ClientTest, WaitingGetTakesAMessagePutDuringTheWaitAndOtherwiseWaitsItsInterval) {
  Serve();
  Client c;
  ASSERT_EQ(c.reason(), MQRC_NONE);
  MQHOBJ in = MQHO_UNUSABLE_HOBJ;
  ASSERT_EQ(c.Open(kQueue, MQOO_INPUT_AS_Q_DEF, in), MQRC_NONE);
  std::string body;
  MQLONG length = 0;
  auto start = Clock::now();
  EXPECT_EQ(c.Get(in, 100, body, length, 700), MQRC_NO_MSG_AVAILABLE);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(700));

  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Tool({"put", kQmgr, kQueue}, "arrived late");
  });
  start = Clock::now();
  EXPECT_EQ(c.Get(in, 100, body, length, 20000), MQRC_NONE);
  late.join();
  EXPECT_EQ(body, "arrived late");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << "the get ends when the message comes";
}

// The store is the agent's alone: a client that cannot read a byte of it
// works all the same.
TEST_F(ClientTest, ClientWorksWithTheQueueManagerFilesUnreadableToIt) {
  if (geteuid() != 0) GUARD_SKIP_WITHOUT("root (to run the client as another user)");
  Serve();
  ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
  ChildResult r = RunInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    if (access((root_ + "/" + kQmgr).c_str(), R_OK) == 0) return 11;
    Client c;
    if (c.reason() != MQRC_NONE) return 12;
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    if (c.Open(kQueue, MQOO_OUTPUT | MQOO_INPUT_AS_Q_DEF, hobj) != MQRC_NONE) return 13;
    if (c.Put(hobj, "from afar") != MQRC_NONE) return 14;
    std::string body;
    MQLONG length = 0;
    if (c.Get(hobj, 100, body, length) != MQRC_NONE || body != "from afar") return 15;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(ClientTest, BrokenConnectionGivesConnectionBrokenAndLosesNoMessage) {
  Serve();
  Client c;
  ASSERT_EQ(c.reason(), MQRC_NONE);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  ASSERT_EQ(c.Open(kQueue, MQOO_OUTPUT | MQOO_INPUT_AS_Q_DEF, hobj), MQRC_NONE);
  ASSERT_EQ(c.Put(hobj, "kept"), MQRC_NONE);
  std::thread crash([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent_->Kill();
  });
  std::string body;
  MQLONG length = 0;
  auto start = Clock::now();
  // The agent dies while the get waits; the waiting call notices.
  EXPECT_EQ(c.Get(hobj, 100, body, length, 60000), MQRC_NONE) << "the message put before is there";
  EXPECT_EQ(body, "kept");
  EXPECT_EQ(c.Get(hobj, 100, body, length, 60000), MQRC_CONNECTION_BROKEN);
  crash.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(c.Put(hobj, "lost?"), MQRC_CONNECTION_BROKEN);
  EXPECT_EQ(c.Get(hobj, 100, body, length), MQRC_CONNECTION_BROKEN);
  EXPECT_EQ(Depth(), 0) << "nothing was put once the connection broke";
}

// A client that goes away while its get waits leaves the message that
// arrives afterwards on the queue, for the next client.
TEST_F(ClientTest, MessageForAClientThatWentAwayStaysOnTheQueue) {
  Serve();
  std::fflush(nullptr);
  pid_t waiter = fork();
  if (waiter == 0) {
    Client c;
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    std::string body;
    MQLONG length = 0;
    if (c.Open(kQueue, MQOO_INPUT_AS_Q_DEF, hobj) == MQRC_NONE) c.Get(hobj, 100, body, length, MQWI_UNLIMITED);
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(waiter, SIGKILL);
  waitpid(waiter, nullptr, 0);
  Tool({"put", kQmgr, kQueue}, "for whoever comes next");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Client next;
  ASSERT_EQ(next.reason(), MQRC_NONE);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  ASSERT_EQ(next.Open(kQueue, MQOO_INPUT_AS_Q_DEF, hobj), MQRC_NONE);
  std::string body;
  MQLONG length = 0;
  EXPECT_EQ(next.Get(hobj, 100, body, length, 5000), MQRC_NONE);
  EXPECT_EQ(body, "for whoever comes next");
}

// MQCMIT and MQBACK reach the server's connection, whose unit of work holds
// what the client got and put under syncpoint; a client that goes away
// without them leaves it backed out.
TEST_F(ClientTest, UnitOfWorkIsHeldByTheServerAndBackedOutWhenTheClientGoes) {
  Serve();
  auto syncpointPut = [](MQHCONN h, MQHOBJ q, const std::string& text) {
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = MQPMO_SYNCPOINT;
    MQLONG cc, reason;
    MQPUT(h, q, &md, &pmo, static_cast<MQLONG>(text.size()), const_cast<char*>(text.data()), &cc, &reason);
    return reason;
  };
  auto unitOfWork = [](MQHCONN h, bool commit) {
    MQLONG cc, reason;
    (commit ? MQCMIT : MQBACK)(h, &cc, &reason);
    return reason;
  };
  // What another connection finds on the queue: the first message, taken
  // ("" when there is none).
  auto takeElsewhere = [&] {
    const std::string said = RunProgram({kTool, "get", kQmgr, kQueue}).output;
    return said.substr(0, said.find("plr_mqm: "));
  };
  {
    Client c;
    ASSERT_EQ(c.reason(), MQRC_NONE);
    MQHOBJ q = MQHO_UNUSABLE_HOBJ;
    ASSERT_EQ(c.Open(kQueue, MQOO_OUTPUT | MQOO_INPUT_AS_Q_DEF, q), MQRC_NONE);
    ASSERT_EQ(c.Put(q, "first"), MQRC_NONE);
    MQMD md = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = MQGMO_SYNCPOINT;
    char buffer[100];
    MQLONG length = 0, cc, reason;
    MQGET(c.h(), q, &md, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
    ASSERT_EQ(reason, MQRC_NONE);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "first");
    ASSERT_EQ(syncpointPut(c.h(), q, "second"), MQRC_NONE);
    EXPECT_EQ(takeElsewhere(), "");
    ASSERT_EQ(unitOfWork(c.h(), false), MQRC_NONE);

    std::string body;
    ASSERT_EQ(c.Get(q, 100, body, length, 0, &md), MQRC_NONE);
    EXPECT_EQ(body, "first");
    EXPECT_EQ(md.BackoutCount, 1);
    ASSERT_EQ(syncpointPut(c.h(), q, "third"), MQRC_NONE);
    ASSERT_EQ(unitOfWork(c.h(), true), MQRC_NONE);
    EXPECT_EQ(takeElsewhere(), "third");
  }
  ChildResult gone = RunInChild([&] {
    Client c;
    MQHOBJ q = MQHO_UNUSABLE_HOBJ;
    if (c.Open(kQueue, MQOO_OUTPUT, q) != MQRC_NONE || syncpointPut(c.h(), q, "never committed") != MQRC_NONE) {
      return 10;
    }
    raise(SIGKILL);
    return 11;
  });
  EXPECT_EQ(gone.exit_code, -1) << gone.output;
  EXPECT_EQ(DepthOnceSettled(0), 0);
  EXPECT_EQ(takeElsewhere(), "");
}

// --- exits at both ends of the client channel --------------------------

class ClientExitTest : public ClientTest {
 protected:
  // Security, send and receive exits on both ends, segments of 600 bytes
  // and 64 bytes of exit space; `client_security_data` goes to the
  // client's security exit.
  void ServeWithExits(const std::string& client_security_data = "") {
    client_log_ = dir_.File("client.log");
    server_log_ = dir_.File("server.log");
    setenv("PELORINE_MQ_EXIT_PATH", kExitDir.c_str(), 1);
    setenv("MQ_TEST_EXIT_LOG", client_log_.c_str(), 1);
    setenv("PELORINE_MQ_SCYEXIT", "mqtestexit(TestSecExit)", 1);
    setenv("PELORINE_MQ_SCYDATA", client_security_data.c_str(), 1);
    setenv("PELORINE_MQ_SENDEXIT", "mqtestexit(TestSendExit)", 1);
    setenv("PELORINE_MQ_SENDDATA", "64", 1);
    setenv("PELORINE_MQ_RCVEXIT", "mqtestexit(TestRcvExit)", 1);
    setenv("PELORINE_MQ_RCVDATA", "64", 1);
    Serve({"--maxseg=600", "--scyexit=mqtestexit(TestSecExit)", "--sendexit=mqtestexit(TestSendExit)",
           "--senddata=64", "--rcvexit=mqtestexit(TestRcvExit)", "--rcvdata=64"},
          {"MQ_TEST_EXIT_LOG=" + server_log_});
  }

  std::string client_log_, server_log_;
};

TEST_F(ClientExitTest, EverySegmentPassesTheSendAndReceiveExitsOfBothEnds) {
  ServeWithExits();
  const std::string big(3000, 'B');
  {
    Client c;
    ASSERT_EQ(c.reason(), MQRC_NONE);
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    ASSERT_EQ(c.Open(kQueue, MQOO_OUTPUT | MQOO_INPUT_AS_Q_DEF, hobj), MQRC_NONE);
    ASSERT_EQ(c.Put(hobj, big), MQRC_NONE);
    std::string body;
    MQLONG length = 0;
    ASSERT_EQ(c.Get(hobj, 4000, body, length), MQRC_NONE);
    EXPECT_EQ(body, big);
  }
  agent_.reset();  // the server end's exits have terminated
  for (const auto& [log, end] : {std::pair{client_log_, MQCHT_CLNTCONN}, std::pair{server_log_, MQCHT_SVRCONN}}) {
    auto calls = ReadCalls(log);
    ASSERT_FALSE(calls.empty()) << log;
    std::vector<std::string> order;
    std::set<std::string> sent_types;
    int message_segments = 0;
    for (const auto& c : calls) {
      EXPECT_EQ(c.at("end"), std::to_string(end));
      order.push_back(c.at("exit") + ":" + c.at("reason"));
      if (c.at("exit") != "13" || c.at("reason") != "14") continue;
      sent_types.insert(c.at("type"));
      if (c.count("fits") != 0) {
        ++message_segments;
        EXPECT_EQ(c.at("fits"), "yes") << "exit space not left free";
      }
    }
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"11:11", "13:11", "14:11"}));
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"11:12", "13:12", "14:12"}));
    // The 3000 bytes travel in several segments one way: the put's from the
    // client, the get's reply from the server.
    EXPECT_GE(message_segments, 6) << log;
    std::set<std::string> expected = end == MQCHT_CLNTCONN
                                         ? std::set<std::string>{"129", "131", "133", "134", "143", "130"}
                                         : std::set<std::string>{"145", "147", "149", "150", "146"};
    EXPECT_EQ(sent_types, expected) << log;
  }
}

// The send exit asks at INIT for more room than a 600-byte segment has.
TEST_F(ClientExitTest, ExitSpaceBeyondTheSegmentLengthRefusesTheChannel) {
  ServeWithExits();
  setenv("PELORINE_MQ_SENDDATA", "944", 1);
  EXPECT_EQ(Client().reason(), MQRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_EQ(Depth(), 0);
}

TEST_F(ClientExitTest, RefusedSecurityExchangeCarriesNoCall) {
  ServeWithExits("FAILSEC");
  Client c;
  EXPECT_EQ(c.reason(), MQRC_Q_MGR_NOT_AVAILABLE);
  agent_.reset();
  for (const auto& call : ReadCalls(server_log_)) {
    EXPECT_TRUE(call.at("exit") == "11" || call.at("reason") != "14") << "a segment passed the server's exits";
  }
  EXPECT_EQ(Depth(), 0);
}

}  // namespace
}  // namespace guard::mq::testing
