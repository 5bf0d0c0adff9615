// Two systems, each with its own database, server and configuration file,
// whose queue managers are joined by channels that the project's channel
// agent runs over loopback TCP, with the exit library at the channel ends:
// what arrives, what is rerouted and what never leaves, for each setting of
// the letters; and many channels at once in one agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/mq/names.h"
#include "tests/exits/exit_node.h"
#include "tests/exits/private_var.h"
#include "tests/platform/mq/mq_fixture.h"
#include "tests/support/child_process.h"

namespace guard::mq::testing {
namespace {

using ::testing::HasSubstr;
using guard::testing::ExitNode;

const std::string kAgent = GUARD_BINARY_DIR "/platform/mq/plr_mqagent";
const std::string kMessageExit = "plr_exit(PLR_Exit)";
constexpr MQLONG kException = 0x01000000;  // a report option a rerouted message keeps
constexpr MQLONG kConfirmations = 0x6300;  // those it loses
constexpr int kNoNamespace = 77;

struct Got {
  MQMD md{};
  std::string body;
};

class ExitChannels : public MqTest {
 protected:
  void SetUp() override {
    MqTest::SetUp();
    setenv("PELORINE_MQ_EXIT_PATH", GUARD_BINARY_DIR "/exits", 1);
    a_ = std::make_unique<ExitNode>("adminA");
    b_ = std::make_unique<ExitNode>("adminB");
    const std::string var = a_->var();
    auto probe = guard::testing::RunInChild([&] { return guard::testing::UsePrivateVar(var) ? 0 : kNoNamespace; });
    if (probe.exit_code == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    a_->Configure();
    b_->Configure();
    CreateQmgr("QM1");
    CreateQmgr("QM2");
    DefineLocal("QM1", "QM2", MQUS_TRANSMISSION);
    DefineLocal("QM1", "DLQ");
    DefineLocal("QM2", "SYSTEM.PELORINE.PROBLEMS");
    const std::string ready = dir().File("ready");
    listener_ = StartAgent(*b_, {"listen", "QM2", "127.0.0.1(0)", "--ready-file=" + ready});
    address_ = WaitReady(ready);
    ASSERT_FALSE(address_.empty());
  }

  void TearDown() override {
    if (listener_ > 0) {
      kill(listener_, SIGTERM);
      WaitChild(listener_);
    }
    b_.reset();
    a_.reset();
    unsetenv("PELORINE_MQ_EXIT_PATH");
    MqTest::TearDown();
  }

  // The agent program in `node`'s own /var, so that its exits load that
  // node's configuration file, and with the node's data directory, where
  // its channel logs go from the start.
  pid_t StartAgent(const ExitNode& node, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}) {
    return StartChild([&] {
      if (!guard::testing::UsePrivateVar(node.var())) return kNoNamespace;
      setenv("PLRSDIR", node.dataDir().c_str(), 1);
      for (const auto& entry : environment) putenv(strdup(entry.c_str()));
      std::vector<char*> argv{const_cast<char*>(kAgent.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kAgent.c_str(), argv.data());
      return 127;
    });
  }

  int RunSender(const std::vector<std::string>& channels, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args{"start", "QM1"};
    args.insert(args.end(), channels.begin(), channels.end());
    return WaitChild(StartAgent(*a_, args, environment));
  }

  void SetDeadLetterQueue(const std::string& qmgr, const std::string& queue) {
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::Open(qmgr, store), 0);
    QmgrInfo info;
    ASSERT_EQ(store->ReadQmgr(info), 0);
    info.dead_letter_queue = queue;
    ASSERT_EQ(store->WriteQmgr(info), 0);
  }

  // A channel from QM1 to QM2 with exits at both ends, draining `xmitq`.
  void DefineChannel(const std::string& name, const std::string& xmitq, const std::string& securityExit,
                     const std::string& senderData, const std::string& receiverData,
                     const std::string& securityData = "") {
    auto end = [&](MQLONG type, const std::string& messageData) {
      ChannelDef def;
      def.name = name;
      def.type = type;
      def.security_exit = securityExit;
      def.security_data = securityData;
      def.message_exit = kMessageExit;
      def.message_data = messageData;
      return def;
    };
    ChannelDef sdr = end(MQCHT_SENDER, senderData);
    sdr.connection = address_;
    sdr.xmit_queue = xmitq;
    MqTest::DefineChannel("QM1", sdr);
    MqTest::DefineChannel("QM2", end(MQCHT_RECEIVER, receiverData));
  }

  // Puts a string message for `queue` (on `qmgr`, or as its definition on
  // QM1 routes it), as user alice.
  void Put(const std::string& queue, const std::string& body, const std::string& qmgr = "QM2") {
    Connected c("QM1");
    ASSERT_EQ(c.reason(), 0);
    MQMD md = {MQMD_DEFAULT};
    std::memcpy(md.Format, MQFMT_STRING, 8);
    md.Report = kException | kConfirmations;
    SetField(md.UserIdentifier, "alice");
    ASSERT_EQ(c.Put1(queue, body, &md, MQPMO_SET_IDENTITY_CONTEXT, qmgr), 0);
  }

  // Takes every message off a queue.
  std::vector<Got> Drain(const std::string& qmgr, const std::string& queue) {
    std::vector<Got> all;
    Connected c(qmgr);
    MQHOBJ q = c.Open(queue, MQOO_INPUT_AS_Q_DEF);
    for (;;) {
      Got got;
      got.md = {MQMD_DEFAULT};
      MQLONG length = 0;
      if (c.Get(q, 0, 65536, got.body, length, &got.md) != 0) break;
      all.push_back(got);
    }
    c.Close(q);
    return all;
  }

  std::unique_ptr<ExitNode> a_;
  std::unique_ptr<ExitNode> b_;
  pid_t listener_ = -1;
  std::string address_;
};

// kKeptOnQM1: on its dead-letter queue; kChannelStopped: on the transmission
// queue, the channel having stopped.
enum class Outcome { kDelivered, kRerouted, kKeptOnQM1, kChannelStopped };

struct Row {
  const char* sender;
  const char* receiver;
  Outcome outcome;
  const char* logged;  // the line that says why, in the channel log of the end that decided
  bool tamper = false;
  bool deadLetterQueue = true;  // QM1 has one
  const char* securityExit = "";
};

// Both ends authenticate their administrators to each other, so each
// envelopes for the other.
const char* const kSecurityExit = "plr_exit(Sec_Exit)";

TEST_F(ExitChannels, LettersAtBothEndsDecideWhatArrives) {
  b_->LearnFrom(*a_);
  a_->LearnFrom(*b_);
  DefineLocal("QM2", "TARGET");
  const Row rows[] = {
      {"", "", Outcome::kDelivered, nullptr},
      {"A", "A", Outcome::kDelivered, nullptr},
      {"H", "H", Outcome::kDelivered, nullptr},
      {"C21", "", Outcome::kDelivered, nullptr},
      {"K10T3600", "", Outcome::kDelivered, nullptr},
      {"A", "E", Outcome::kRerouted, "Error from CheckSecure(): Exitdata parameters are out of sync\n"},
      {"A", "A", Outcome::kRerouted, "Error from CheckSecure(): Message was modified\n", true},
      // No partner without the security exchange: never sent in the clear.
      {"E", "E", Outcome::kKeptOnQM1, "MakeSecure failed, SCYEXIT not defined\n"},
      {"AE", "AE", Outcome::kKeptOnQM1, "MakeSecure failed, SCYEXIT not defined\n"},
      {"E", "E", Outcome::kChannelStopped, "MakeSecure failed, SCYEXIT not defined\n", false, false},
      {"C24", "", Outcome::kChannelStopped, "DoInit failed with rc=1082 (Invalid input parameters)"},
      // The partner the security exchange proved: enveloped for it, and
      // only its signature is accepted.
      {"E", "E", Outcome::kDelivered, nullptr, false, true, kSecurityExit},
      {"AE", "AE", Outcome::kDelivered, nullptr, false, true, kSecurityExit},
      {"EA", "EA", Outcome::kDelivered, nullptr, false, true, kSecurityExit},
      {"AE", "EA", Outcome::kRerouted, "Error from CheckSecure(): Exitdata parameters are out of sync\n", false,
       true, kSecurityExit},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string name = std::string(row.sender) + "/" + row.receiver + (row.tamper ? " modified" : "") +
                             (row.deadLetterQueue ? "" : " without a dead-letter queue") + " " + row.securityExit;
    SCOPED_TRACE(name);
    DefineChannel("TO.QM2", "QM2", row.securityExit, row.sender, row.receiver);
    SetDeadLetterQueue("QM1", row.deadLetterQueue ? "DLQ" : "");
    const std::string body = "order " + std::to_string(++n) + ": 5 crates of figs";
    Put("TARGET", body);
    const int rc = RunSender({"TO.QM2"}, row.tamper ? std::vector<std::string>{"PELORINE_MQ_TEST_FLIP=431"}
                                                    : std::vector<std::string>{});
    EXPECT_EQ(rc, row.outcome == Outcome::kChannelStopped ? 1 : 0);
    const std::vector<Got> delivered = Drain("QM2", "TARGET");
    const std::vector<Got> problems = Drain("QM2", "SYSTEM.PELORINE.PROBLEMS");
    const std::vector<Got> dead = Drain("QM1", "DLQ");
    const std::vector<Got> waiting = Drain("QM1", "QM2");
    EXPECT_EQ(delivered.size(), row.outcome == Outcome::kDelivered ? 1u : 0u);
    EXPECT_EQ(problems.size(), row.outcome == Outcome::kRerouted ? 1u : 0u);
    EXPECT_EQ(dead.size(), row.outcome == Outcome::kKeptOnQM1 ? 1u : 0u);
    EXPECT_EQ(waiting.size(), row.outcome == Outcome::kChannelStopped ? 1u : 0u);
    if (*row.securityExit != '\0') {
      EXPECT_THAT(a_->ChannelLog("TO.QM2"), HasSubstr("  Remote ID:adminB\n"));
      EXPECT_THAT(b_->ChannelLog("TO.QM2"), HasSubstr("  Remote ID:adminA\n"));
    }
    if (row.logged != nullptr) {
      const std::string log = row.outcome == Outcome::kRerouted ? b_->ChannelLog("TO.QM2") : a_->ChannelLog("TO.QM2");
      EXPECT_THAT(log, HasSubstr(row.logged));
    }
    for (const Got& got : delivered) {
      EXPECT_EQ(got.body, body);
      EXPECT_EQ(Text(got.md.Format, 8), "MQSTR");
      EXPECT_EQ(got.md.Report, kException | kConfirmations);
      EXPECT_EQ(Text(got.md.UserIdentifier, 12), "alice");
    }
    for (const Got& got : problems) {
      ASSERT_GT(got.body.size(), body.size() + 12);
      EXPECT_EQ(got.body.substr(got.body.size() - 12, 4), "NODE") << "as it arrived, still protected";
      EXPECT_EQ(Text(got.md.Format, 8), "");
      EXPECT_EQ(got.md.Report, kException);
    }
    // Kept on the sending side only, unprotected (on the transmission queue
    // behind its header).
    for (const Got& got : dead) EXPECT_EQ(got.body, body);
    for (const Got& got : waiting) EXPECT_EQ(got.body.substr(sizeof(MQXQH)), body);
  }
}

TEST_F(ExitChannels, ManyChannelsInOneAgentKeepTheirOwnIdentitiesAndKeys) {
  const std::vector<std::string> channels = {"TO.QM2.A", "TO.QM2.B", "TO.QM2.C", "TO.QM2.D"};
  std::vector<std::string> senders;
  std::vector<std::string> receivers;
  for (const std::string& channel : channels) {
    a_->AddUser(channel + ".O");
    b_->AddUser(channel + ".I");
    senders.push_back(channel + ".O");
    receivers.push_back(channel + ".I");
  }
  // The security exchange: each end verifies and envelopes for the other.
  b_->LearnFrom(*a_, senders);
  a_->LearnFrom(*b_, receivers);
  constexpr int kMessages = 5;
  for (size_t i = 0; i < channels.size(); ++i) {
    const std::string& channel = channels[i];
    const std::string suffix = channel.substr(channel.size() - 1);
    DefineLocal("QM1", "XQ." + suffix, MQUS_TRANSMISSION);
    QueueDef remote;
    remote.name = "TARGET." + suffix;
    remote.type = MQQT_REMOTE;
    remote.remote_name = "TARGET." + suffix;
    remote.remote_qmgr = "QM2";
    remote.xmit_queue = "XQ." + suffix;
    DefineQueue("QM1", remote);
    DefineLocal("QM2", "TARGET." + suffix);
    // Half sign with RSA, half with reused HMAC keys.
    const std::string letters = i % 2 == 0 ? "A" : "H3";
    DefineChannel(channel, "XQ." + suffix, "plr_exit(Chl_Exit)", letters, std::string(1, letters[0]) + "D", "D");
    for (int m = 0; m < kMessages; ++m) Put("TARGET." + suffix, channel + " message " + std::to_string(m), "");
  }
  ASSERT_EQ(RunSender(channels), 0);

  for (size_t i = 0; i < channels.size(); ++i) {
    const std::string& channel = channels[i];
    SCOPED_TRACE(channel);
    const std::vector<Got> got = Drain("QM2", "TARGET." + channel.substr(channel.size() - 1));
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int m = 0; m < kMessages; ++m) EXPECT_EQ(got[m].body, channel + " message " + std::to_string(m));
    EXPECT_THAT(a_->ChannelLog(channel), HasSubstr("GetChannelAuthID(): [" + channel + ".O]\n"));
    // Every message this channel received, and the two security messages
    // of its exchange, was signed by its own sender's identity.
    const std::string log = b_->ChannelLog(channel);
    EXPECT_THAT(log, HasSubstr("GetChannelAuthID(): [" + channel + ".I]\n"));
    EXPECT_EQ(guard::testing::Count(log, "  Remote ID:"), static_cast<size_t>(kMessages + 2));
    EXPECT_EQ(guard::testing::Count(log, "  Remote ID:" + channel + ".O\n"), static_cast<size_t>(kMessages + 2));
  }
  EXPECT_TRUE(Drain("QM2", "SYSTEM.PELORINE.PROBLEMS").empty());
}

}  // namespace
}  // namespace guard::mq::testing
