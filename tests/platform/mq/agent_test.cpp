// The channel agent with real exits (the test exit library) on the message
// channels, in one process (one thread per end) and in two agent processes
// with their own settings and roots. Client channels: client_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mq/channel_agent.h"
#include "platform/mq/link.h"
#include "platform/mq/names.h"
#include "tests/platform/mq/exit_log.h"
#include "tests/platform/mq/mq_fixture.h"
#include "tests/platform/mq/serving_agent.h"
#include "tests/platform/mq/wire_tap.h"

namespace guard::mq::testing {
namespace {

const std::string kExitDir = GUARD_BINARY_DIR "/tests/platform/mq";
const std::string kAgent = GUARD_BINARY_DIR "/mqtools/plr_mqagent";
const std::string kSec = "mqtestexit(TestSecExit)";
const std::string kMsg = "mqtestexit(TestMsgExit)";
constexpr MQLONG kConfirmOnArrival = 0x0100;  // a report option

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Call> Of(const std::vector<Call>& calls, int end) {
  std::vector<Call> out;
  for (const auto& c : calls) {
    if (c.at("end") == std::to_string(end)) out.push_back(c);
  }
  return out;
}

// "exit:reason" for each call, e.g. "11:11" for the security exit's INIT.
std::vector<std::string> Sequence(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.at("exit") + ":" + c.at("reason"));
  return out;
}

// What the agent must keep: one MQCD per end, each exit's parameter block,
// its exit data and its exit buffer.
void ExpectKeptState(const std::vector<Call>& calls) {
  ASSERT_FALSE(calls.empty());
  std::set<std::string> definitions;
  std::map<std::string, std::string> block_of_exit;
  std::map<std::string, unsigned> count_of_exit;
  for (const auto& c : calls) {
    definitions.insert(c.at("cd"));
    const std::string& exit = c.at("exit");
    auto [it, added] = block_of_exit.emplace(exit, c.at("cxp"));
    EXPECT_EQ(it->second, c.at("cxp")) << "exit " << exit << " got another MQCXP";
    EXPECT_EQ(std::stoul(c.at("count")), ++count_of_exit[exit]) << "exit " << exit << " lost its user area";
    EXPECT_EQ(c.at("data"), "kept") << "exit " << exit << " lost its exit data";
    EXPECT_NE(c.at("buf"), "lost") << "exit " << exit << " lost its exit buffer";
    if (c.at("reason") != "11" && exit != "11") {
      EXPECT_EQ(c.at("mark"), "SECMARK") << "MQCD not shared";
    }
  }
  EXPECT_EQ(definitions.size(), 1u) << "one MQCD per channel end";
}

class AgentTest : public MqTest {
 protected:
  void SetUp() override {
    MqTest::SetUp();
    log_ = dir().File("exits.log");
    setenv("MQ_TEST_EXIT_LOG", log_.c_str(), 1);
    setenv("PELORINE_MQ_EXIT_PATH", kExitDir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("MQ_TEST_EXIT_LOG");
    unsetenv("PELORINE_MQ_EXIT_PATH");
    MqTest::TearDown();
  }

  // QM1 sends to QM2 over channel TO.QM2 (both ends in this process).
  void SenderReceiverPair(const std::string& sender_data = "", const std::string& receiver_data = "") {
    CreateQmgr("QM1", 819);
    CreateQmgr("QM2", 1208);
    DefineLocal("QM1", "QM2", MQUS_TRANSMISSION);
    DefineLocal("QM2", "TARGET");
    ChannelDef sdr;
    sdr.name = "TO.QM2";
    sdr.type = MQCHT_SENDER;
    sdr.connection = "QM2";
    sdr.xmit_queue = "QM2";
    sdr.security_exit = kSec;
    sdr.security_data = sender_data;
    sdr.message_exit = kMsg;
    sdr.message_data = sender_data;
    DefineChannel("QM1", sdr);
    ChannelDef rcvr;
    rcvr.name = "TO.QM2";
    rcvr.type = MQCHT_RECEIVER;
    rcvr.security_exit = kSec;
    rcvr.security_data = receiver_data;
    rcvr.message_exit = kMsg;
    DefineChannel("QM2", rcvr);
  }

  void PutRemote(const std::string& qmgr, const std::string& target_qmgr, const std::vector<std::string>& bodies) {
    Connected c(qmgr);
    ASSERT_EQ(c.reason(), 0);
    for (const auto& body : bodies) ASSERT_EQ(c.Put1("TARGET", body, nullptr, MQPMO_NONE, target_qmgr), 0);
  }

  // QM1 with the test exits' auto-definition exit, and a queue manager
  // alias by which messages for QM2 take the cluster's transmission queue;
  // the exit search path also holds the library REMOTE (the test exits) of
  // the partner's platform.
  void ClusterSenderQmgr() {
    const std::string remote_exits = dir().File("remote-exits");
    ASSERT_TRUE(std::filesystem::create_directory(remote_exits));
    std::filesystem::create_symlink(kExitDir + "/libmqtestexit.so", remote_exits + "/REMOTE");
    setenv("PELORINE_MQ_EXIT_PATH", (remote_exits + ":" + kExitDir).c_str(), 1);
    CreateQmgr("QM1");
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::Open("QM1", store), 0);
    QmgrInfo info;
    ASSERT_EQ(store->ReadQmgr(info), 0);
    info.chad_exit = "mqtestexit(TestChadExit)";
    ASSERT_EQ(store->WriteQmgr(info), 0);
    DefineLocal("QM1", "CLUSTER.XMIT", MQUS_TRANSMISSION);
    QueueDef alias;
    alias.name = "QM2";
    alias.type = MQQT_REMOTE;
    alias.remote_qmgr = "QM2";
    alias.xmit_queue = "CLUSTER.XMIT";
    DefineQueue("QM1", alias);
  }

  // Takes every message off a queue.
  void Empty(const std::string& qmgr, const std::string& queue) {
    Connected c(qmgr);
    MQHOBJ q = c.Open(queue, MQOO_INPUT_AS_Q_DEF);
    std::string body;
    MQLONG length = 0;
    while (c.Get(q, 0, 65536, body, length) == 0) {
    }
    c.Close(q);
  }

  std::string log_;
  std::atomic<bool> stop_{false};
};

TEST_F(AgentTest, SenderAndReceiverDriveEveryExitInOrder) {
  SenderReceiverPair();
  PutRemote("QM1", "QM2", {"first message"});
  {
    Connected c("QM1");
    MQMD md = {MQMD_DEFAULT};
    md.Report = kConfirmOnArrival;
    ASSERT_EQ(c.Put1("TARGET", "second", &md, MQPMO_NONE, "QM2"), 0);
  }
  ChannelResult result = StartChannel("QM1", "TO.QM2", stop_);
  ASSERT_TRUE(result.ok) << result.detail;
  EXPECT_EQ(result.messages, 2u);
  EXPECT_EQ(Bodies("QM2", "TARGET"), (std::vector<std::string>{"first message", "second"}));
  EXPECT_EQ(Depth("QM1", "QM2"), 0);

  auto calls = ReadCalls(log_);
  auto sender = Of(calls, MQCHT_SENDER);
  auto receiver = Of(calls, MQCHT_RECEIVER);
  // The receiving end initiates the exchange: SEC1 -3, SEC2 -3, SEC3 -4,
  // then "done" reaches the initiator as an empty message.
  EXPECT_EQ(Sequence(receiver), (std::vector<std::string>{"11:11", "12:11", "11:16", "11:15", "11:15", "12:13",
                                                          "12:13", "11:12", "12:12"}));
  EXPECT_EQ(Sequence(sender),
            (std::vector<std::string>{"11:11", "12:11", "11:15", "11:15", "12:13", "12:13", "11:12", "12:12"}));
  EXPECT_EQ(sender[2].at("got"), "SEC1");
  EXPECT_EQ(receiver[3].at("got"), "SEC2");
  EXPECT_EQ(sender[3].at("got"), "SEC3");
  EXPECT_EQ(receiver[4].at("got"), "-");
  EXPECT_EQ(receiver[5].at("queue"), "TARGET");
  // Exits read the header's numbers in place, as integers of this machine.
  EXPECT_EQ(sender[4].at("report"), "0");
  EXPECT_EQ(sender[5].at("report"), std::to_string(kConfirmOnArrival));
  EXPECT_EQ(receiver[6].at("report"), std::to_string(kConfirmOnArrival));
  EXPECT_EQ(receiver[1].at("header"), "428");
  ExpectKeptState(sender);
  ExpectKeptState(receiver);
  EXPECT_NE(sender[0].at("cd"), receiver[0].at("cd"));
  // Inside the agent an exit's MQCONN finds the agent's connection, which it cannot end.
  EXPECT_EQ(sender[0].at("conn"), "1/2002");
  EXPECT_EQ(sender[0].at("ccsid"), "819");
  EXPECT_EQ(sender[0].at("disc"), "2");
  EXPECT_EQ(sender[0].at("after"), "819");
  EXPECT_EQ(receiver[0].at("ccsid"), "1208");
}

TEST_F(AgentTest, FailingMessageExitClosesTheChannelAndKeepsTheMessages) {
  SenderReceiverPair("", "");
  ChannelDef sdr;
  {
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::Open("QM1", store), 0);
    ASSERT_EQ(store->FindChannel("TO.QM2", sdr), 0);
  }
  sdr.message_data = "FAILMSG";
  DefineChannel("QM1", sdr);
  PutRemote("QM1", "QM2", {"kept one", "kept two"});
  ChannelResult result = StartChannel("QM1", "TO.QM2", stop_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(Depth("QM1", "QM2"), 2);
  EXPECT_EQ(Depth("QM2", "TARGET"), 0);
  auto calls = ReadCalls(log_);
  auto sender = Sequence(Of(calls, MQCHT_SENDER));
  auto receiver = Sequence(Of(calls, MQCHT_RECEIVER));
  ASSERT_GE(sender.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(sender.end() - 3, sender.end()), (std::vector<std::string>{"12:13", "11:12", "12:12"}));
  ASSERT_GE(receiver.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(receiver.end() - 2, receiver.end()), (std::vector<std::string>{"11:12", "12:12"}));

  // Mended, the channel delivers what waited.
  sdr.message_data = "";
  DefineChannel("QM1", sdr);
  result = StartChannel("QM1", "TO.QM2", stop_);
  ASSERT_TRUE(result.ok) << result.detail;
  EXPECT_EQ(Bodies("QM2", "TARGET"), (std::vector<std::string>{"kept one", "kept two"}));
}

// A message the sending end's message exit suppresses goes to the
// dead-letter queue; when it cannot, the channel stops with the message on
// the transmission queue and says why: no dead-letter queue, or one that is
// full.
TEST_F(AgentTest, SuppressedMessageWithoutRoomOnTheDeadLetterQueueStopsTheChannelSayingWhy) {
  SenderReceiverPair("SUPPRESS", "");
  struct Case {
    const char* dlq;
    MQLONG max_depth;
    const char* says;
  };
  const Case cases[] = {
      {"", 0, "the message exit suppressed a message and there is no dead-letter queue"},
      {"DLQ.FULL", 0, "the message exit suppressed a message and the dead-letter queue DLQ.FULL is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    if (*c.dlq != '\0') {
      QueueDef dlq;
      dlq.name = c.dlq;
      dlq.max_depth = c.max_depth;
      DefineQueue("QM1", dlq);
    }
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::Open("QM1", store), 0);
    QmgrInfo info;
    ASSERT_EQ(store->ReadQmgr(info), 0);
    info.dead_letter_queue = c.dlq;
    ASSERT_EQ(store->WriteQmgr(info), 0);
    if (Depth("QM1", "QM2") == 0) PutRemote("QM1", "QM2", {"suppressed"});
    ChannelResult result = StartChannel("QM1", "TO.QM2", stop_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, c.says);
    EXPECT_EQ(Depth("QM1", "QM2"), 1);
    EXPECT_EQ(Depth("QM2", "TARGET"), 0);
  }
}

TEST_F(AgentTest, FailingSecurityExchangeClosesTheChannelBeforeAnyMessage) {
  SenderReceiverPair("FAILSEC", "");
  PutRemote("QM1", "QM2", {"waits"});
  ChannelResult result = StartChannel("QM1", "TO.QM2", stop_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(Depth("QM1", "QM2"), 1);
  auto calls = ReadCalls(log_);
  EXPECT_EQ(Sequence(Of(calls, MQCHT_SENDER)), (std::vector<std::string>{"11:11", "12:11", "11:15", "11:12", "12:12"}));
  EXPECT_EQ(Sequence(Of(calls, MQCHT_RECEIVER)), (std::vector<std::string>{"11:11", "12:11", "11:16", "11:12", "12:12"}));
}

TEST_F(AgentTest, ClusterSenderIsAutoDefinedThroughTheQueueManagerExit) {
  // The cluster receiver names its exits as its own platform does: here the
  // library REMOTE, which the auto-definition exit renames for this side.
  ClusterSenderQmgr();
  CreateQmgr("QM2");
  DefineLocal("QM2", "TARGET");
  ChannelDef manual;
  manual.name = "TO.QM2";
  manual.type = MQCHT_CLUSSDR;
  manual.connection = "QM2";
  manual.xmit_queue = "CLUSTER.XMIT";
  DefineChannel("QM1", manual);
  ChannelDef clusrcvr;
  clusrcvr.name = "TO.QM2";
  clusrcvr.type = MQCHT_CLUSRCVR;
  clusrcvr.security_exit = "REMOTE(TestSecExit)";
  clusrcvr.message_exit = "REMOTE(TestMsgExit)";
  DefineChannel("QM2", clusrcvr);
  PutRemote("QM1", "QM2", {"through the cluster"});

  ChannelResult result = StartChannel("QM1", "TO.QM2", stop_);
  ASSERT_TRUE(result.ok) << result.detail;
  EXPECT_EQ(Bodies("QM2", "TARGET"), std::vector<std::string>{"through the cluster"});

  ChannelDef defined;
  {
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::Open("QM1", store), 0);
    ASSERT_EQ(store->FindChannel("TO.QM2", defined), 0);
  }
  EXPECT_TRUE(defined.auto_defined);
  EXPECT_EQ(defined.security_exit, kSec);
  EXPECT_EQ(defined.message_exit, kMsg);
  EXPECT_EQ(defined.security_data, "CHAD");
  EXPECT_EQ(defined.connection, "QM2");
  EXPECT_EQ(defined.xmit_queue, "CLUSTER.XMIT");

  auto calls = ReadCalls(log_);
  auto sending = Of(calls, MQCHT_CLUSSDR);
  ASSERT_GE(sending.size(), 4u);
  EXPECT_EQ(Sequence({sending[0], sending[1], sending[2]}), (std::vector<std::string>{"16:11", "16:18", "16:12"}));
  EXPECT_EQ(sending[1].at("was"), "REMOTE(TestSecExit)");
  std::vector<Call> channel_calls(sending.begin() + 3, sending.end());
  EXPECT_EQ(Sequence(channel_calls).front(), "11:11");
  EXPECT_EQ(Sequence(channel_calls).back(), "12:12");
  ExpectKeptState(channel_calls);
  auto receiver = Of(calls, MQCHT_CLUSRCVR);
  ExpectKeptState(receiver);
  EXPECT_EQ(Sequence(receiver).back(), "12:12");
}

// An exit library named without a path is looked for in the absolute
// folders of the exit search path only: a copy of it in the agent's current
// directory is never loaded, whether the search path names that directory
// relatively ("." or an empty item) or the loader's own path does.
TEST_F(AgentTest, ExitLibraryIsNeverTakenFromTheCurrentDirectory) {
  SenderReceiverPair();
  const std::string here = dir().File("here");
  ASSERT_TRUE(std::filesystem::create_directories(here + "/exits"));
  for (const char* name : {"mqtestexit", "mqtestexit.so", "libmqtestexit.so", "exits/mqtestexit.so"}) {
    std::filesystem::copy_file(kExitDir + "/libmqtestexit.so", here + "/" + name);
  }
  PutRemote("QM1", "QM2", {"stays"});
  const int rc = WaitChild(StartChild([&] {
    if (chdir(here.c_str()) != 0) return 2;
    setenv("PELORINE_MQ_EXIT_PATH", ".:exits::./", 1);
    setenv("LD_LIBRARY_PATH", ".", 1);
    execl(kAgent.c_str(), kAgent.c_str(), "start", "QM1", "TO.QM2", static_cast<char*>(nullptr));
    return 127;
  }));
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(ReadCalls(log_).empty()) << "an exit from the current directory ran";
  EXPECT_EQ(Depth("QM1", "QM2"), 1);
}

TEST_F(AgentTest, UnknownChannelAtThePartnerStartsNoExit) {
  SenderReceiverPair();
  {
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::Open("QM2", store), 0);
    ASSERT_EQ(store->DeleteChannel("TO.QM2"), 0);
  }
  PutRemote("QM1", "QM2", {"stays"});
  ChannelResult result = StartChannel("QM1", "TO.QM2", stop_);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.detail.find("2085"), std::string::npos) << result.detail;
  EXPECT_TRUE(ReadCalls(log_).empty());
  EXPECT_EQ(Depth("QM1", "QM2"), 1);
}

// Two nodes: each agent process has its own root, exit log and settings.
class TwoNodeTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    node_a_ = dir().File("node-a");
    node_b_ = dir().File("node-b");
    ASSERT_EQ(mkdir(node_a_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(node_b_.c_str(), 0700), 0);
  }

  // Runs `body` with this process pointed at one node's root.
  template <typename F>
  void OnNode(const std::string& node, F body) {
    setenv("PELORINE_MQ_ROOT", node.c_str(), 1);
    body();
    setenv("PELORINE_MQ_ROOT", root().c_str(), 1);
  }

  // The agent program on `node`'s root; what it writes to its standard
  // error goes to `errors` when given.
  pid_t StartAgent(const std::string& node, const std::string& log, const std::vector<std::string>& args,
                   const std::string& errors = {}) {
    return StartChild([&] {
      setenv("PELORINE_MQ_ROOT", node.c_str(), 1);
      setenv("MQ_TEST_EXIT_LOG", log.c_str(), 1);
      if (!errors.empty() && freopen(errors.c_str(), "w", stderr) == nullptr) return 126;
      std::vector<char*> argv{const_cast<char*>(kAgent.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kAgent.c_str(), argv.data());
      return 127;
    });
  }

  void DefineReceiverNode(MQLONG heartbeat_interval = 300) {
    OnNode(node_b_, [&] {
      CreateQmgr("QM2", 1208);
      DefineLocal("QM2", "TARGET");
      ChannelDef rcvr;
      rcvr.name = "TO.QM2";
      rcvr.type = MQCHT_RECEIVER;
      rcvr.security_exit = kSec;
      rcvr.message_exit = kMsg;
      rcvr.heartbeat_interval = heartbeat_interval;
      DefineChannel("QM2", rcvr);
    });
  }

  // QM2's receiver on node B and an agent that listens for it until the
  // test ends; the address it listens on. Its standard error goes to
  // "b.err".
  std::string ListenOnNodeB(MQLONG heartbeat_interval = 300) {
    DefineReceiverNode(heartbeat_interval);
    const std::string ready = dir().File("ready");
    listener_ = StartAgent(node_b_, dir().File("b.log"), {"listen", "QM2", "127.0.0.1(0)", "--ready-file=" + ready},
                           dir().File("b.err"));
    return WaitReady(ready);
  }

  void TearDown() override {
    if (listener_ > 0) {
      kill(listener_, SIGTERM);
      WaitChild(listener_);
    }
    AgentTest::TearDown();
  }

  // QM1 on node A (made the first time) with its sender TO.QM2 to
  // `address`, with the test exits.
  void DefineSenderThrough(const std::string& address, MQLONG heartbeat_interval = 300) {
    ChannelDef sdr;
    if (sender_node_made_) {
      OnNode(node_a_, [&] {
        std::unique_ptr<Store> store;
        ASSERT_EQ(Store::Open("QM1", store), 0);
        ASSERT_EQ(store->FindChannel("TO.QM2", sdr), 0);
      });
      sdr.connection = address;
    } else {
      sdr = DefineSenderNode(address, 0);
      sender_node_made_ = true;
    }
    sdr.security_exit = kSec;
    sdr.message_exit = kMsg;
    sdr.heartbeat_interval = heartbeat_interval;
    OnNode(node_a_, [&] { DefineChannel("QM1", sdr); });
  }

  // Puts persistent messages for QM2's TARGET on QM1.
  void PutPersistent(const std::vector<std::string>& bodies) {
    OnNode(node_a_, [&] {
      Connected c("QM1");
      for (const std::string& body : bodies) {
        MQMD md = {MQMD_DEFAULT};
        md.Persistence = MQPER_PERSISTENT;
        ASSERT_EQ(c.Put1("TARGET", body, &md, MQPMO_NONE, "QM2"), 0);
      }
    });
  }

  // Runs node A's agent on TO.QM2 until the channel ends, for at most
  // `limit`: its exit code, or -2 when it was still running then (it is
  // killed). What it wrote to its standard error goes to `said`.
  int RunSenderAgent(std::string* said = nullptr, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string errors = dir().File("a.err");
    const pid_t sender = StartAgent(node_a_, dir().File("a.log"), {"start", "QM1", "TO.QM2"}, errors);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(sender, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(sender, SIGKILL);
        waitpid(sender, &status, 0);
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (said != nullptr) *said = Slurp(errors);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> Arrived() {
    std::vector<std::string> bodies;
    OnNode(node_b_, [&] { bodies = Bodies("QM2", "TARGET"); });
    return bodies;
  }

  MQLONG Waiting() {
    MQLONG depth = -1;
    OnNode(node_a_, [&] { depth = Depth("QM1", "QM2"); });
    return depth;
  }

  // Creates QM1 on node A with its transmission queue, and gives the
  // definition of its sender TO.QM2 to `address`, without exits.
  ChannelDef DefineSenderNode(const std::string& address, MQLONG disc_interval) {
    ChannelDef sdr;
    sdr.name = "TO.QM2";
    sdr.type = MQCHT_SENDER;
    sdr.connection = address;
    sdr.xmit_queue = "QM2";
    sdr.disc_interval = disc_interval;
    OnNode(node_a_, [&] {
      CreateQmgr("QM1", 819);
      DefineLocal("QM1", "QM2", MQUS_TRANSMISSION);
    });
    return sdr;
  }

  void DefineNodes(const std::string& address, MQLONG disc_interval) {
    ChannelDef sdr = DefineSenderNode(address, disc_interval);
    OnNode(node_a_, [&] {
      sdr.security_exit = kSec;
      sdr.message_exit = kMsg;
      DefineChannel("QM1", sdr);
    });
  }

  std::string node_a_, node_b_;
  pid_t listener_ = -1;
  bool sender_node_made_ = false;
};

TEST_F(TwoNodeTest, RemoteMessageArrivesWithBodyAndDescriptorIntact) {
  DefineReceiverNode();
  const std::string ready = dir().File("ready");
  pid_t listener = StartAgent(node_b_, dir().File("b.log"), {"listen", "QM2", "127.0.0.1(0)", "--once", "--ready-file=" + ready});
  std::string address = WaitReady(ready);
  ASSERT_FALSE(address.empty());
  DefineNodes(address, 0);

  MQMD sent = {MQMD_DEFAULT};
  OnNode(node_a_, [&] {
    Connected c("QM1");
    std::memcpy(sent.Format, MQFMT_STRING, 8);
    sent.Persistence = MQPER_PERSISTENT;
    sent.Priority = 6;
    sent.MsgType = MQMT_REQUEST;
    sent.Expiry = 50000;
    std::memset(sent.CorrelId, 0x33, sizeof sent.CorrelId);
    SetField(sent.ReplyToQ, "REPLY.HERE");
    SetField(sent.ReplyToQMgr, "QM1");
    SetField(sent.UserIdentifier, "mqm");
    SetField(sent.ApplIdentityData, "identity data");
    ASSERT_EQ(c.Put1("TARGET", "travelling body", &sent, MQPMO_SET_IDENTITY_CONTEXT, "QM2"), 0);
  });
  pid_t sender = StartAgent(node_a_, dir().File("a.log"), {"start", "QM1", "TO.QM2"});
  EXPECT_EQ(WaitChild(sender), 0);
  EXPECT_EQ(WaitChild(listener), 0);

  OnNode(node_b_, [&] {
    Connected c("QM2");
    MQHOBJ q = c.Open("TARGET", MQOO_INPUT_AS_Q_DEF);
    MQMD got = {MQMD_DEFAULT};
    std::string body;
    MQLONG length = 0;
    ASSERT_EQ(c.Get(q, 0, 100, body, length, &got), 0);
    EXPECT_EQ(body, "travelling body");
    EXPECT_EQ(std::memcmp(got.MsgId, sent.MsgId, 24), 0);
    EXPECT_EQ(std::memcmp(got.CorrelId, sent.CorrelId, 24), 0);
    EXPECT_EQ(Text(got.Format, 8), "MQSTR");
    EXPECT_EQ(got.Persistence, MQPER_PERSISTENT);
    EXPECT_EQ(got.Priority, 6);
    EXPECT_EQ(got.MsgType, MQMT_REQUEST);
    EXPECT_EQ(got.Expiry, 50000);
    EXPECT_EQ(got.CodedCharSetId, 819);  // the sending queue manager's
    EXPECT_EQ(Text(got.ReplyToQ, 48), "REPLY.HERE");
    EXPECT_EQ(Text(got.ReplyToQMgr, 48), "QM1");
    EXPECT_EQ(Text(got.UserIdentifier, 12), "mqm");
    EXPECT_EQ(Text(got.ApplIdentityData, 32), "identity data");
    EXPECT_EQ(std::string(got.PutDate, 8), std::string(sent.PutDate, 8));
    EXPECT_EQ(std::string(got.PutTime, 8), std::string(sent.PutTime, 8));
  });
  OnNode(node_a_, [&] { EXPECT_EQ(Depth("QM1", "QM2"), 0); });
  // Each node's exits wrote to that node's log.
  EXPECT_EQ(Sequence(ReadCalls(dir().File("a.log"))).back(), "12:12");
  EXPECT_EQ(Of(ReadCalls(dir().File("b.log")), MQCHT_RECEIVER).size(), ReadCalls(dir().File("b.log")).size());
}

TEST_F(TwoNodeTest, StoppedSenderTerminatesTheExitsAtBothEnds) {
  DefineReceiverNode();
  const std::string socket = dir().File("agent.sock");
  const std::string ready = dir().File("ready");
  pid_t listener = StartAgent(node_b_, dir().File("b.log"), {"listen", "QM2", socket, "--once", "--ready-file=" + ready});
  ASSERT_FALSE(WaitReady(ready).empty());
  DefineNodes(socket, 600);  // waits long for more messages
  OnNode(node_a_, [&] { PutRemote("QM1", "QM2", {"one"}); });
  pid_t sender = StartAgent(node_a_, dir().File("a.log"), {"start", "QM1", "TO.QM2"});
  bool delivered = false;
  for (int i = 0; i < 500 && !delivered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    OnNode(node_b_, [&] { delivered = Depth("QM2", "TARGET") == 1; });
  }
  ASSERT_TRUE(delivered);
  OnNode(node_a_, [&] {
    ChannelResult second = StartChannel("QM1", "TO.QM2", stop_);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.detail, "the channel is running already");
  });
  kill(sender, SIGTERM);
  EXPECT_EQ(WaitChild(sender), 0);
  EXPECT_EQ(WaitChild(listener), 0);
  auto a = Sequence(ReadCalls(dir().File("a.log")));
  auto b = Sequence(ReadCalls(dir().File("b.log")));
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()), (std::vector<std::string>{"11:12", "12:12"}));
  EXPECT_EQ(std::vector<std::string>(b.end() - 2, b.end()), (std::vector<std::string>{"11:12", "12:12"}));
}

// What /proc tells of a process: its threads, its memory mappings, its open
// files, and its resident memory now and at its peak (kB).
struct ProcessUse {
  int threads = 0;
  int mappings = 0;
  int files = 0;
  long resident = 0;
  long peak = 0;
};

ProcessUse UseOf(pid_t pid) {
  ProcessUse use;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) use.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) use.resident = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) use.peak = std::stol(line.substr(6));
  }
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) ++use.mappings;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) ++use.files;
  return use;
}

// A listener that runs for months serves channel after channel: the thread
// of each channel that ended goes, and its stack with it.
TEST_F(TwoNodeTest, ListenerKeepsNoThreadOfAnEndedChannel) {
  OnNode(node_b_, [&] {
    CreateQmgr("QM2");
    ChannelDef rcvr;
    rcvr.name = "TO.QM2";
    rcvr.type = MQCHT_RECEIVER;
    DefineChannel("QM2", rcvr);
  });
  const std::string socket = dir().File("agent.sock");
  const std::string ready = dir().File("ready");
  const pid_t listener = StartChild([&] {
    setenv("PELORINE_MQ_ROOT", node_b_.c_str(), 1);
    if (freopen("/dev/null", "w", stderr) == nullptr) return 126;  // a line per channel
    execl(kAgent.c_str(), kAgent.c_str(), "listen", "QM2", socket.c_str(), ("--ready-file=" + ready).c_str(),
          static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_FALSE(WaitReady(ready).empty());
  ProcessUse settled;
  const ChannelDef sdr = DefineSenderNode(socket, 0);
  OnNode(node_a_, [&] {
    DefineChannel("QM1", sdr);
    for (int started = 1; started <= 1000; ++started) {
      ChannelResult result = StartChannel("QM1", "TO.QM2", stop_);
      ASSERT_TRUE(result.ok) << "channel " << started << ": " << result.detail;
      if (started == 100) settled = UseOf(listener);
    }
  });
  const ProcessUse after = UseOf(listener);
  kill(listener, SIGTERM);
  EXPECT_EQ(WaitChild(listener), 0);
  ASSERT_GT(settled.threads, 0);
  // A few channels may still be ending; 900 more would be 900 more threads'
  // stacks (and their guard pages).
  EXPECT_LE(after.threads, settled.threads + 4);
  EXPECT_LE(after.mappings, settled.mappings + 40);
}

// What the partner's cluster receiver names, as the greeting carries it
// before anything is authenticated, and what QM1's cluster sender had.
struct Greeting {
  const char* what;
  bool own_exits;  // QM1's sender was defined with exits of its own; else without any (a first definition)
  std::string security_exit;
  std::string message_exit;
  bool runs;  // the channel runs (with QM1's own exits)
};

// A cluster sender's exits come from this system. A partner's names that
// would put nothing where the sender has exits, a path, or a library that
// this system's exit search path does not hold refuse the channel: the
// stored definition stays as it was, no exit of the sender runs and no
// message leaves. A sender with exits of its own keeps them.
TEST_F(TwoNodeTest, ClusterSenderRunsOnlyExitsOfThisSystem) {
  OnNode(node_a_, [&] { ClusterSenderQmgr(); });
  OnNode(node_b_, [&] {
    CreateQmgr("QM2");
    DefineLocal("QM2", "TARGET");
  });
  const std::string library = kExitDir + "/libmqtestexit.so";
  const Greeting greetings[] = {
      {"blank names over the sender's own exits", true, "", "", false},
      {"a path", false, library + "(TestSecExit)", library + "(TestMsgExit)", false},
      {"a library of another system", false, "libc.so.6(abort)", "", false},
      {"other names over the sender's own exits", true, "REMOTE(TestSecExit)", "REMOTE(TestMsgExit)", true},
  };
  int n = 0;
  for (const Greeting& g : greetings) {
    SCOPED_TRACE(g.what);
    const std::string channel = "TO.QM2." + std::to_string(++n);
    ChannelDef receiver;
    receiver.name = channel;
    receiver.type = MQCHT_CLUSRCVR;
    receiver.security_exit = g.security_exit;
    receiver.message_exit = g.message_exit;
    OnNode(node_b_, [&] { DefineChannel("QM2", receiver); });
    const std::string ready = dir().File("ready." + std::to_string(n));
    const pid_t listener = StartAgent(node_b_, dir().File("b.log"),
                                      {"listen", "QM2", "127.0.0.1(0)", "--once", "--ready-file=" + ready});
    const std::string address = WaitReady(ready);
    ASSERT_FALSE(address.empty());
    const std::string copies = dir().File("wire." + std::to_string(n));
    ASSERT_TRUE(std::filesystem::create_directory(copies));
    const WireTap tap(address, copies);
    ASSERT_TRUE(tap.ready());
    ChannelDef sender;
    sender.name = channel;
    sender.type = MQCHT_CLUSSDR;
    sender.connection = tap.address();
    sender.xmit_queue = "CLUSTER.XMIT";
    if (g.own_exits) {
      sender.security_exit = kSec;
      sender.security_data = "OWN";
      sender.message_exit = kMsg;
    }
    OnNode(node_a_, [&] {
      DefineChannel("QM1", sender);
      PutRemote("QM1", "QM2", {"order for " + channel});
    });
    const std::string log = dir().File("a." + std::to_string(n) + ".log");
    EXPECT_EQ(WaitChild(StartAgent(node_a_, log, {"start", "QM1", channel})), g.runs ? 0 : 1);
    WaitChild(listener);

    OnNode(node_a_, [&] {
      std::unique_ptr<Store> store;
      ASSERT_EQ(Store::Open("QM1", store), 0);
      ChannelDef stored;
      ASSERT_EQ(store->FindChannel(channel, stored), 0);
      EXPECT_EQ(stored.security_exit, sender.security_exit);
      EXPECT_EQ(stored.security_data, sender.security_data);
      EXPECT_EQ(stored.message_exit, sender.message_exit);
      EXPECT_FALSE(stored.auto_defined);
      EXPECT_EQ(Bodies("QM1", "CLUSTER.XMIT").size(), g.runs ? 0u : 1u);
    });
    bool sent = false;
    for (const TappedConnection& connection : tap.Connections()) {
      for (const WireFrame& frame : connection.fromClient) sent |= frame.type == uint8_t(FrameType::kMessage);
    }
    EXPECT_EQ(sent, g.runs);
    size_t own_exit_calls = 0;
    for (const Call& call : Of(ReadCalls(log), MQCHT_CLUSSDR)) own_exit_calls += call.at("exit") != "16";
    EXPECT_EQ(own_exit_calls > 0, g.runs);
    OnNode(node_b_, [&] {
      EXPECT_EQ(Bodies("QM2", "TARGET"), g.runs ? std::vector<std::string>{"order for " + channel}
                                                : std::vector<std::string>{});
      Empty("QM2", "TARGET");
    });
    OnNode(node_a_, [&] { Empty("QM1", "CLUSTER.XMIT"); });
  }
}

// Five persistent messages; the first connection breaks at message 2:
// before the receiving end has it, after it committed it but before its
// report came back, or just after the report came back. The next start
// resolves where the two ends stand, and each message arrives once.
TEST_F(TwoNodeTest, PersistentMessagesArriveOnceWhereverTheConnectionBreaks) {
  const std::string address = ListenOnNodeB();
  ASSERT_FALSE(address.empty());
  struct Cut {
    Tamper tamper;
    const char* where;
  };
  const Cut cuts[] = {{Tamper::kCutBeforeMessage, "before the put"},
                      {Tamper::kCutBeforeReport, "after the put, before the report"},
                      {Tamper::kCutAfterReport, "after the report"}};
  int n = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.where);
    const std::string copies = dir().File("wire." + std::to_string(++n));
    ASSERT_TRUE(std::filesystem::create_directory(copies));
    const WireTap relay(address, copies, cut.tamper, 2);
    ASSERT_TRUE(relay.ready());
    DefineSenderThrough(relay.address());
    std::vector<std::string> bodies;
    for (int m = 1; m <= 5; ++m) bodies.push_back("cut " + std::to_string(n) + ", order " + std::to_string(m));
    PutPersistent(bodies);
    EXPECT_EQ(RunSenderAgent(), 1) << "the connection broke";
    EXPECT_EQ(RunSenderAgent(), 0);
    EXPECT_EQ(Arrived(), bodies);
    EXPECT_EQ(Waiting(), 0);
    OnNode(node_b_, [&] { Empty("QM2", "TARGET"); });
  }
}

// The receiving end's channel is deleted and defined again, so that it
// counts from 0 while the sending end has committed 2: the next start stops
// the channel at both ends naming both numbers, and the order waits. Both
// ends defined again, the channel runs.
TEST_F(TwoNodeTest, DifferentSequenceNumbersStopTheChannelNamingBoth) {
  const std::string address = ListenOnNodeB();
  ASSERT_FALSE(address.empty());
  DefineSenderThrough(address);
  PutPersistent({"order 1", "order 2"});
  ASSERT_EQ(RunSenderAgent(), 0);
  auto define_again = [&](const std::string& node, const std::string& qmgr) {
    OnNode(node, [&] {
      std::unique_ptr<Store> store;
      ASSERT_EQ(Store::Open(qmgr, store), 0);
      ChannelDef def;
      ASSERT_EQ(store->FindChannel("TO.QM2", def), 0);
      ASSERT_EQ(store->DeleteChannel("TO.QM2"), 0);
      ASSERT_EQ(store->DefineChannel(def, false), 0);
    });
  };
  define_again(node_b_, "QM2");
  PutPersistent({"order 3"});
  std::string said;
  EXPECT_EQ(RunSenderAgent(&said), 1);
  EXPECT_THAT(said, ::testing::HasSubstr("message sequence numbers differ: this end committed 2, the partner 0\n"));
  EXPECT_THAT(Slurp(dir().File("b.err")),
              ::testing::HasSubstr("message sequence numbers differ: this end committed 0, the partner 2\n"));
  EXPECT_EQ(Waiting(), 1);
  define_again(node_a_, "QM1");
  EXPECT_EQ(RunSenderAgent(), 0);
  EXPECT_EQ(Arrived(), (std::vector<std::string>{"order 1", "order 2", "order 3"}));
}

// A relay drops message 2 and reports it delivered itself: the sending end
// takes it off its transmission queue, and the receiving end, when message 3
// comes in its place, stops the channel naming the gap. Message 3 waits on
// the transmission queue; message 2 is lost, as nothing at the two ends can
// know of it before the next message arrives.
TEST_F(TwoNodeTest, ReceivingEndStopsTheChannelWhereAMessageWentMissing) {
  const std::string address = ListenOnNodeB();
  ASSERT_FALSE(address.empty());
  const WireTap relay(address, dir().path(), Tamper::kReportInPlaceOfMessage, 2);
  ASSERT_TRUE(relay.ready());
  DefineSenderThrough(relay.address());
  PutPersistent({"order 1", "order 2", "order 3"});
  std::string said;
  EXPECT_EQ(RunSenderAgent(&said), 1);
  EXPECT_THAT(said, ::testing::HasSubstr("channel TO.QM2: the partner end failed"));
  EXPECT_THAT(Slurp(dir().File("b.err")),
              ::testing::HasSubstr("channel TO.QM2: message 3 arrived where message 2 was due: a message went "
                                   "missing on the way or came again\n"));
  EXPECT_EQ(Arrived(), std::vector<std::string>{"order 1"});
  OnNode(node_a_, [&] { EXPECT_EQ(Bodies("QM1", "QM2").size(), 1u); });
}

// A partner that withholds the report on a message holds the sending end no
// longer than the channel's heartbeat interval (the longer of the two ends',
// here 1 second at both) and 10 seconds; the message stays in doubt until
// the next start, which finds it arrived.
TEST_F(TwoNodeTest, WithheldReportEndsTheChannelWithinItsHeartbeatInterval) {
  const std::string address = ListenOnNodeB(1);
  ASSERT_FALSE(address.empty());
  const WireTap relay(address, dir().path(), Tamper::kWithholdReports);
  ASSERT_TRUE(relay.ready());
  DefineSenderThrough(relay.address(), 1);
  PutPersistent({"order 1", "order 2"});
  std::string said;
  EXPECT_EQ(RunSenderAgent(&said, std::chrono::seconds(40)), 1) << "the sending end waited on";
  EXPECT_THAT(said, ::testing::HasSubstr("channel TO.QM2: the partner sent nothing for 11 seconds\n"));
  EXPECT_EQ(RunSenderAgent(&said), 0) << said;
  EXPECT_THAT(said, ::testing::HasSubstr("message 1 had arrived before the channel ended"));
  EXPECT_EQ(Arrived(), (std::vector<std::string>{"order 1", "order 2"}));
  EXPECT_EQ(Waiting(), 0);
}

// What the listener's resident memory may exceed its settled level by, in
// kB, once the connections are gone. The address sanitizer holds freed
// memory back for a while, so its builds get more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryMargin = 48 * 1024;
#else
constexpr long kMemoryMargin = 16 * 1024;
#endif

// A connection to "host(port)" of this machine.
int Connect(const std::string& address) {
  const size_t open = address.find('(');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(open + 1))));
  if (inet_pton(AF_INET, address.substr(0, open).c_str(), &to.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends what it can of `bytes`; false once the other end closed.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A listener whose receiver TO.QM2 has a heartbeat interval of 1 second, the
// greeting of a genuine sender of that channel as the relay recorded it, and
// the listener's use once it has served that sender.
class UnprovedConnectionTest : public TwoNodeTest {
 protected:
  void SetUp() override {
    TwoNodeTest::SetUp();
    address_ = ListenOnNodeB(1);
    ASSERT_FALSE(address_.empty());
    const WireTap relay(address_, dir().path());
    ASSERT_TRUE(relay.ready());
    DefineSenderThrough(relay.address());
    ASSERT_EQ(RunSenderAgent(), 0);
    const std::vector<TappedConnection> connections = relay.Connections();
    ASSERT_EQ(connections.size(), 1u);
    ASSERT_FALSE(connections[0].fromClient.empty());
    const WireFrame& hello = connections[0].fromClient[0];
    ASSERT_EQ(hello.type, uint8_t(FrameType::kHello));
    greeting_ = FrameOf(hello.type, hello.payload);
    settled_ = UseOf(listener_);
  }

  // A frame of the link: its length (or the one `announced`), type and payload.
  static std::vector<uint8_t> FrameOf(uint8_t type, const std::vector<uint8_t>& payload, size_t announced = 0) {
    const uint32_t length = static_cast<uint32_t>((announced != 0 ? announced : payload.size()) + 1);
    std::vector<uint8_t> out(5 + payload.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    out[4] = type;
    std::copy(payload.begin(), payload.end(), out.begin() + 5);
    return out;
  }

  // Waits until the listener's threads and files are back where they were
  // once it had served the genuine sender; its use then.
  ProcessUse SettledAgain(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessUse now = UseOf(listener_);
    while ((now.threads > settled_.threads || now.files > settled_.files) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      now = UseOf(listener_);
    }
    return now;
  }

  std::string address_;
  std::vector<uint8_t> greeting_;
  ProcessUse settled_;
};

// 100 connections that greet as the sender of TO.QM2 and then say nothing:
// at most 32 of them hold a thread of the listener at once, the rest are
// closed as they come, and within the channel's heartbeat interval and 10
// seconds the listener is back to its threads, files and memory.
TEST_F(UnprovedConnectionTest, SilentConnectionsHoldTheListenerOnlyBriefly) {
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = Connect(address_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    SendAll(fd, greeting_);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ProcessUse held = UseOf(listener_);
  EXPECT_LE(held.threads, settled_.threads + 32 + 2);
  const ProcessUse after = SettledAgain(std::chrono::seconds(30));
  for (int fd : silent) close(fd);
  EXPECT_LE(after.threads, settled_.threads);
  EXPECT_LE(after.files, settled_.files);
  EXPECT_LE(after.resident, settled_.resident + kMemoryMargin);
  EXPECT_THAT(Slurp(dir().File("b.err")),
              ::testing::HasSubstr("connections refused: 32 have not completed their security exchange\n"));
}

// Four connections greet and announce a security message of 100 MB each,
// then send it: the listener closes each before it reads the message, and
// its memory never grows by more than a few megabytes.
TEST_F(UnprovedConnectionTest, LargeFramesBeforeTheExchangeAreNeverRead) {
  const std::vector<uint8_t> chunk(1024 * 1024, 0);
  constexpr size_t kAnnounced = 100 * 1024 * 1024;
  for (int i = 0; i < 4; ++i) {
    const int fd = Connect(address_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, greeting_));
    SendAll(fd, FrameOf(uint8_t(FrameType::kSecurity), {}, kAnnounced));
    for (size_t sent = 0; sent < kAnnounced && SendAll(fd, chunk); sent += chunk.size()) {
    }
    close(fd);
  }
  const ProcessUse after = SettledAgain(std::chrono::seconds(30));
  EXPECT_LE(after.peak, settled_.peak + kMemoryMargin) << "kB at the peak";
  EXPECT_LE(after.threads, settled_.threads);
  EXPECT_LE(after.files, settled_.files);
  EXPECT_THAT(Slurp(dir().File("b.err")),
              ::testing::HasSubstr("the partner sent a frame longer than 65536 bytes before the security exchange "
                                   "completed\n"));
}

}  // namespace
}  // namespace guard::mq::testing
