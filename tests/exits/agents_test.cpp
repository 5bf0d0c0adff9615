// Two systems, each with its own database, server and configuration file,
// whose queue managers are joined by channels that the project's channel
// agent runs over loopback TCP, with the exit library at the channel ends:
// what arrives, what is rerouted and what never leaves, for each setting of
// the letters; many channels at once in one agent; and the security exits
// that name their identities after the channel and the queue managers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/exits/exit_agents.h"
#include "tests/platform/mq/wire_tap.h"
#include "tests/support/temp_dir.h"

namespace guard::mq::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
      // Each letter takes its own protection only, algorithm included, and
      // what the sender's further steps added is never delivered unchecked.
      {"H", "A", Outcome::kRerouted, "the letter A asks for an RSA signature; the message carries an HMAC signature\n"},
      {"A", "H", Outcome::kRerouted, "the letter H asks for an HMAC signature; the message carries an RSA signature\n"},
      {"AH", "A", Outcome::kRerouted, "the letter A asks for an RSA signature; the message carries an HMAC signature\n"},
      {"AA", "A", Outcome::kRerouted, "a trailer of type 100 is left behind the steps of this end's letters"},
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
      {"AE", "E", Outcome::kRerouted, "a trailer of type 100 is left behind the steps of this end's letters", false,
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

constexpr uint8_t kMessageFrame = 5;  // the link's frame of a message on a message channel
const char* const kNoPartnerProved = "Error(All phases of security exchange not completed) - no partner proved";

// Whether a starting end sent a message on any connection the relay saw.
bool MessageSent(const WireTap& relay) {
  for (const TappedConnection& connection : relay.Connections()) {
    for (const WireFrame& frame : connection.fromClient) {
      if (frame.type == kMessageFrame) return true;
    }
  }
  return false;
}

// A sender moves nothing before the security exchange has proved its
// partner in this channel instance: not to a partner that runs no security
// exit, nor through a relay that answers "done" in place of security
// message 1, whatever its message exit's letters (none: no message exit).
TEST_F(ExitChannels, SenderMovesNothingBeforeItsPartnerIsProved) {
  b_->LearnFrom(*a_);
  a_->LearnFrom(*b_);
  DefineLocal("QM2", "TARGET");
  guard::testing::TempDir copies;
  std::filesystem::create_directory(copies.File("plain"));
  std::filesystem::create_directory(copies.File("forging"));
  const WireTap plain(address_, copies.File("plain"));
  const WireTap forging(address_, copies.File("forging"), Tamper::kFirstSecurityMessageAsDone);
  ASSERT_TRUE(plain.ready() && forging.ready());
  struct Case {
    const WireTap& relay;
    const char* receiverSecurityExit;
  };
  const Case partners[] = {{plain, ""}, {forging, kSecurityExit}};
  size_t refused = 0;
  for (const Case& partner : partners) {
    for (const char* letters : {"A", "H", "AE", ""}) {
      SCOPED_TRACE(std::string(*partner.receiverSecurityExit == '\0' ? "partner without a security exit"
                                                                       : "relay answering done") +
                   ", letters '" + letters + "'");
      for (MQLONG type : {MQCHT_SENDER, MQCHT_RECEIVER}) {
        ChannelDef def;
        def.name = "TO.QM2";
        def.type = type;
        def.security_exit = type == MQCHT_SENDER ? kSecurityExit : partner.receiverSecurityExit;
        if (*letters != '\0') def.message_exit = "plr_exit(PLR_Exit)";
        def.message_data = letters;
        if (type == MQCHT_SENDER) {
          def.connection = partner.relay.address();
          def.xmit_queue = "QM2";
        }
        MqTest::DefineChannel(type == MQCHT_SENDER ? "QM1" : "QM2", def);
      }
      for (int m = 0; m < 3; ++m) Put("TARGET", "order " + std::to_string(m) + ": 5 crates of figs");
      EXPECT_EQ(RunSender({"TO.QM2"}), 1);
      EXPECT_EQ(guard::testing::Count(a_->ChannelLog("TO.QM2"), kNoPartnerProved), ++refused);
      EXPECT_FALSE(MessageSent(partner.relay)) << "a message left QM1";
      EXPECT_EQ(Drain("QM1", "QM2").size(), 3u) << "the orders wait on the transmission queue";
      EXPECT_TRUE(Drain("QM2", "TARGET").empty());
      EXPECT_TRUE(Drain("QM1", "DLQ").empty());
      EXPECT_TRUE(Drain("QM2", "SYSTEM.PELORINE.PROBLEMS").empty());
    }
  }
}

// A relay takes QM1's sender TO.QM2 to QM1's own listener, greeting it as
// the sender of QM1's receiver TO.QM1, and passes the security messages
// between QM1's two ends: each end refuses the other, which signs as this
// system's own administrator and binds its messages to another channel (a
// system whose partner list names its own administrator refuses it for the
// channel alone), and no order leaves QM1.
TEST_F(ExitChannels, ReflectedSenderRefusesItsOwnOtherEnd) {
  b_->LearnFrom(*a_);
  a_->LearnFrom(*b_);
  DefineRoute("R");
  ChannelDef back;
  back.name = "TO.QM1";
  back.type = MQCHT_RECEIVER;
  back.security_exit = kSecurityExit;
  back.message_exit = "plr_exit(PLR_Exit)";
  back.message_data = "A";
  MqTest::DefineChannel("QM1", back);
  const std::string own = Listen(*a_, "QM1");
  ASSERT_FALSE(own.empty());
  const WireTap relay(own, dir().path(), Tamper::kRenameChannel, 0, "TO.QM1");
  ASSERT_TRUE(relay.ready());
  for (const char* partners : {"", "PELORINE_CHANNEL_PARTNERS=adminA adminB"}) {
    SCOPED_TRACE(*partners != '\0' ? partners : "no partner list");
    a_->Configure(*partners != '\0' ? std::vector<std::string>{partners} : std::vector<std::string>{});
    DefineChannel("TO.QM2", "XQ.R", kSecurityExit, "A", "A");
    ChannelDef sender;
    {
      std::unique_ptr<Store> store;
      ASSERT_EQ(Store::Open("QM1", store), 0);
      ASSERT_EQ(store->FindChannel("TO.QM2", sender), 0);
    }
    sender.connection = relay.address();
    MqTest::DefineChannel("QM1", sender);
    for (int m = 0; m < 3; ++m) Put("TARGET.R", "order " + std::to_string(m) + ": pay 100 to account 7", "");
    EXPECT_EQ(RunSender({"TO.QM2"}), 1);
    EXPECT_THAT(a_->ChannelLog("TO.QM2"),
                HasSubstr("the message is not bound to channel <TO.QM2> from its receiving end"));
    EXPECT_THAT(a_->ChannelLog("TO.QM2"), Not(HasSubstr("Partner proved")));
    EXPECT_THAT(a_->ChannelLog("TO.QM1"), Not(HasSubstr("Partner proved")));
    EXPECT_FALSE(MessageSent(relay)) << "a message left QM1";
    EXPECT_EQ(Drain("QM1", "XQ.R").size(), 3u) << "the orders wait on the transmission queue";
    EXPECT_TRUE(Drain("QM1", "QM2").empty()) << "QM1's receiver took the orders";
    EXPECT_TRUE(Drain("QM2", "TARGET.R").empty());
  }
}

// A key server gone for good (stopped, and no keyhost on the node's path to
// start it again) stops a channel start within seconds, with the reason in
// the channel log, which the agent names; the order waits on the
// transmission queue.
TEST_F(ExitChannels, ChannelStartEndsWithinSecondsWhenTheKeyServerIsGoneForGood) {
  b_->LearnFrom(*a_);
  a_->LearnFrom(*b_);
  DefineLocal("QM2", "TARGET");
  DefineChannel("TO.QM2", "QM2", kSecurityExit, "A", "A");
  Put("TARGET", "order 1: 5 crates of figs");
  a_->Configure({}, false);
  a_->StopServer();
  const auto begin = std::chrono::steady_clock::now();
  std::string said;
  EXPECT_EQ(RunSender({"TO.QM2"}, {"PATH=/usr/bin:/bin"}, &said), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30)) << "the start waited on";
  // The agent names the log that says why.
  EXPECT_THAT(said, HasSubstr("channel TO.QM2: exit plr_exit(Sec_Exit) did not start: response -6; the reasons are in " +
                              a_->dataDir() + "/plr_exit.TO.QM2.log\n"));
  const std::string log = a_->ChannelLog("TO.QM2");
  EXPECT_THAT(log, HasSubstr("The key server does not answer at " + a_->dataDir() + "/plr.keyhost ("));
  EXPECT_THAT(log, HasSubstr("DoInit failed with rc=1544"));
  EXPECT_EQ(Drain("QM1", "QM2").size(), 1u);
  EXPECT_TRUE(Drain("QM2", "TARGET").empty());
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
    DefineRoute(suffix);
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

// QM2's cluster receivers name their exits as the partner's platform does,
// as the libraries CLUEXIT and PLRSEXIT: only QM2's agent finds them (and
// the exit library), QM1's only the exit library.
class NamedExitChannels : public ExitChannels {
 protected:
  std::vector<std::string> ListenerEnvironment() override {
    const std::string partnerExits = dir().File("partner-exits");
    std::filesystem::create_directory(partnerExits);
    for (const char* name : {"CLUEXIT.so", "PLRSEXIT.so"}) {
      std::filesystem::create_symlink(std::string(kExitLibraryDir) + "/plr_exit.so", partnerExits + "/" + name);
    }
    return {"PELORINE_MQ_EXIT_PATH=" + partnerExits + ":" + kExitLibraryDir};
  }

  ChannelDef StoredChannel(const std::string& qmgr, const std::string& name) {
    std::unique_ptr<Store> store;
    ChannelDef def;
    EXPECT_EQ(Store::Open(qmgr, store), 0);
    if (store != nullptr) {
      EXPECT_EQ(store->FindChannel(name, def), 0) << name;
    }
    return def;
  }
};

struct NamedChannel {
  std::string name;
  bool cluster;  // Clu_Exit on a cluster sender QM1 defines from QM2's receiver; else Chl_Exit
  const char* letters;
  // The message exits' letters, debug lines included.
  std::string MessageData() const { return std::string(letters) + "D"; }
  // The identities the exchange proves: QM1's (QM2's partner), QM2's.
  std::string OfQM1() const { return cluster ? "QM1." + name + ".QM2" : name + ".O"; }
  std::string OfQM2() const { return cluster ? "QM2." + name + ".QM1" : name + ".I"; }
};

// Each exchange proves the identities that the exits' naming rules give, and
// every message then arrives signed by (and, with E, enveloped for) the
// partner that it proved.
TEST_F(NamedExitChannels, ChannelAndClusterExitsProveTheirNamedPartnersAndCarryMessagesForThem) {
  const NamedChannel channels[] = {
      {"CHL.AE", false, "AE"}, {"CHL.EA", false, "EA"}, {"CLU.AE", true, "AE"}, {"CLU.EA", true, "EA"}};
  std::vector<std::string> ofQM1, ofQM2, names;
  for (const NamedChannel& c : channels) {
    ofQM1.push_back(c.OfQM1());
    ofQM2.push_back(c.OfQM2());
    // A cluster receiver signs message 1 as its cluster start id.
    if (c.cluster) ofQM2.push_back("QM2." + c.name);
    names.push_back(c.name);
  }
  for (const std::string& id : ofQM1) a_->AddUser(id);
  for (const std::string& id : ofQM2) b_->AddUser(id);
  b_->LearnFrom(*a_, ofQM1);
  a_->LearnFrom(*b_, ofQM2);
  SetAutoDefinitionExit("QM1", "plr_exit(ChadExit)");
  constexpr int kMessages = 3;
  for (const NamedChannel& c : channels) {
    DefineRoute(c.name);
    if (c.cluster) {
      ChannelDef receiver;
      receiver.name = c.name;
      receiver.type = MQCHT_CLUSRCVR;
      receiver.security_exit = "CLUEXIT(Clu_Exit)";
      receiver.security_data = "D";
      receiver.message_exit = "PLRSEXIT(PLR_Exit)";
      receiver.message_data = c.MessageData();
      MqTest::DefineChannel("QM2", receiver);
      ChannelDef sender;  // what QM1 knows before the channel first runs
      sender.name = c.name;
      sender.type = MQCHT_CLUSSDR;
      sender.connection = address_;
      sender.xmit_queue = "XQ." + c.name;
      MqTest::DefineChannel("QM1", sender);
    } else {
      DefineChannel(c.name, "XQ." + c.name, "plr_exit(Chl_Exit)", c.MessageData(), c.MessageData(), "D");
    }
    for (int m = 0; m < kMessages; ++m) Put("TARGET." + c.name, c.name + " message " + std::to_string(m), "");
  }
  ASSERT_EQ(RunSender(names), 0);

  for (const NamedChannel& c : channels) {
    SCOPED_TRACE(c.name);
    const std::vector<Got> got = Drain("QM2", "TARGET." + c.name);
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int m = 0; m < kMessages; ++m) EXPECT_EQ(got[m].body, c.name + " message " + std::to_string(m));
    const std::string sent = a_->ChannelLog(c.name);
    const std::string received = b_->ChannelLog(c.name);
    EXPECT_THAT(sent, HasSubstr("Partner proved: " + c.OfQM2() + "\n"));
    EXPECT_THAT(received, HasSubstr("Partner proved: " + c.OfQM1() + "\n"));
    // Messages 2 and 4 of the exchange and every message after it.
    EXPECT_EQ(guard::testing::Count(received, "  Remote ID:"), static_cast<size_t>(kMessages + 2));
    EXPECT_EQ(guard::testing::Count(received, "  Remote ID:" + c.OfQM1() + "\n"), static_cast<size_t>(kMessages + 2));
    if (c.cluster) {
      EXPECT_THAT(received, HasSubstr("GetClusterStartID(): [QM2." + c.name + "]\n"));
      EXPECT_THAT(sent, HasSubstr("Converting exit <CLUEXIT(Clu_Exit)> to <plr_exit(Clu_Exit)>\n"));
      const ChannelDef defined = StoredChannel("QM1", c.name);
      EXPECT_TRUE(defined.auto_defined);
      EXPECT_EQ(defined.security_exit, "plr_exit(Clu_Exit)");
      EXPECT_EQ(defined.message_exit, "plr_exit(PLR_Exit)");
      EXPECT_EQ(defined.message_data, c.MessageData());
    } else {
      EXPECT_THAT(sent, HasSubstr("GetChannelAuthID(): [" + c.OfQM1() + "]\n"));
      EXPECT_THAT(received, HasSubstr("GetChannelAuthID(): [" + c.OfQM2() + "]\n"));
    }
  }
  EXPECT_TRUE(Drain("QM2", "SYSTEM.PELORINE.PROBLEMS").empty());
}

// The cluster channel CLU.X between QM1 and QM2 with the identities of its
// exits, QM2's cluster receiver naming its exits as the partner's platform
// does (letters AED), QM1's cluster sender as QM1 knows it before the
// channel first runs (no exits, connected to `address`), the auto-definition
// exit on QM1, and an order for QM2's TARGET.CLU.X waiting on QM1.
class FirstClusterDefinition : public NamedExitChannels {
 protected:
  void SetUp() override {
    NamedExitChannels::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_->AddUser("QM1.CLU.X.QM2");
    for (const char* id : {"QM2.CLU.X.QM1", "QM2.CLU.X"}) b_->AddUser(id);
    b_->LearnFrom(*a_, {"QM1.CLU.X.QM2"});
    a_->LearnFrom(*b_, {"QM2.CLU.X.QM1", "QM2.CLU.X"});
    SetAutoDefinitionExit("QM1", "plr_exit(ChadExit)");
    DefineRoute("CLU.X");
    ChannelDef receiver;
    receiver.name = "CLU.X";
    receiver.type = MQCHT_CLUSRCVR;
    receiver.security_exit = "CLUEXIT(Clu_Exit)";
    receiver.security_data = "D";
    receiver.message_exit = "PLRSEXIT(PLR_Exit)";
    receiver.message_data = "AED";
    MqTest::DefineChannel("QM2", receiver);
  }

  void DefineSender(const std::string& address) {
    ChannelDef sender;
    sender.name = "CLU.X";
    sender.type = MQCHT_CLUSSDR;
    sender.connection = address;
    sender.xmit_queue = "XQ.CLU.X";
    MqTest::DefineChannel("QM1", sender);
  }

  void PutOrder(const std::string& body) { Put("TARGET.CLU.X", body, ""); }
};

// A relay blanks the exit names in the cluster receiver's definition that
// the greeting carries: the letters AED ask for protection that no exit of
// the definition would give, so the auto-definition exit refuses it,
// nothing is stored and no order leaves QM1.
TEST_F(FirstClusterDefinition, GreetingWithoutExitNamesDefinesNothing) {
  const WireTap relay(address_, dir().path(), Tamper::kBlankPartnerExitNames);
  ASSERT_TRUE(relay.ready());
  DefineSender(relay.address());
  PutOrder("order 1: pay 1000 to account 42");
  EXPECT_EQ(RunSender({"CLU.X"}), 1);
  const ChannelDef stored = StoredChannel("QM1", "CLU.X");
  EXPECT_FALSE(stored.auto_defined);
  EXPECT_EQ(stored.security_exit, "");
  EXPECT_EQ(stored.message_exit, "");
  EXPECT_EQ(stored.message_data, "");
  EXPECT_THAT(a_->ChannelLog("CLU.X"), HasSubstr("Letters <AE> of the message exit ask for protection, and the "
                                                 "definition names no message exit; channel not auto-defined\n"));
  EXPECT_FALSE(MessageSent(relay)) << "a message left QM1";
  EXPECT_EQ(Drain("QM1", "XQ.CLU.X").size(), 1u);
  EXPECT_TRUE(Drain("QM2", "TARGET.CLU.X").empty());
}

// A cluster sender that was auto-defined before keeps its definition: a
// later greeting that gives no letters (as a relay may make it) changes
// nothing stored, and the channel runs with the letters of the first
// definition, so the order arrives sealed and checked.
TEST_F(FirstClusterDefinition, SenderAutoDefinedBeforeKeepsItsExits) {
  DefineSender(address_);
  PutOrder("order 1");
  ASSERT_EQ(RunSender({"CLU.X"}), 0);
  const ChannelDef first = StoredChannel("QM1", "CLU.X");
  ASSERT_TRUE(first.auto_defined);
  ASSERT_EQ(first.message_data, "AED");
  const WireTap relay(address_, dir().path(), Tamper::kBlankPartnerExitData);
  ASSERT_TRUE(relay.ready());
  ChannelDef through = first;
  through.connection = relay.address();
  MqTest::DefineChannel("QM1", through);
  PutOrder("order 2");
  EXPECT_EQ(RunSender({"CLU.X"}), 0);
  const ChannelDef kept = StoredChannel("QM1", "CLU.X");
  EXPECT_EQ(kept.security_exit, "plr_exit(Clu_Exit)");
  EXPECT_EQ(kept.security_data, first.security_data);
  EXPECT_EQ(kept.message_exit, "plr_exit(PLR_Exit)");
  EXPECT_EQ(kept.message_data, "AED");
  std::vector<std::string> bodies;
  for (const Got& got : Drain("QM2", "TARGET.CLU.X")) bodies.push_back(got.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"order 1", "order 2"}));
  EXPECT_TRUE(Drain("QM2", "SYSTEM.PELORINE.PROBLEMS").empty());
}

}  // namespace
}  // namespace guard::mq::testing
