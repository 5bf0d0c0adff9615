// Client programs in processes of their own (apisamplec and plr_admc, on the
// MQ client library) against QM2, which only system B's agent serves: over
// server-connection channels whose security, send and receive exits are the
// exit library's at both ends, through a relay that keeps what the wire
// carried. The queue manager's files are hidden from the clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/admin/admin_system.h"
#include "tests/exits/exit_agents.h"
#include "tests/exits/private_var.h"
#include "tests/platform/mq/wire_tap.h"
#include "tests/support/temp_dir.h"

namespace guard::mq::testing {
namespace {

using ::testing::HasSubstr;
using guard::testing::ChildResult;

constexpr char kQueue[] = "ORDERS";
constexpr char kProblems[] = "SYSTEM.PELORINE.PROBLEMS";
constexpr MQLONG kMaxSegment = 2048;
constexpr int kNoPrivateView = 77;
constexpr uint8_t kSegmentFrame = 7;  // the link's frame of a client segment
constexpr size_t kSegmentType = 9;    // offset of the type in a segment
constexpr size_t kSegmentHeader = 10;
// The segments that carry a message: put, put1, the reply to a get.
const std::set<uint8_t> kMessageSegments = {0x86, 0x87, 0x95};
constexpr uint8_t kConnect = 0x81;
constexpr uint8_t kOpen = 0x83;
constexpr uint8_t kGet = 0x85;
// A phrase of the order, which a signature leaves readable.
constexpr char kPhrase[] = "two crates of figs";

// A server-connection channel of QM2 and the letters of its ends.
struct Channel {
  const char* name;
  const char* clientLetters;
  const char* serverLetters;
  MQLONG exitSpace;
};

const Channel kSealed{"APP.AE", "AED", "AED", 944};
const Channel kSigned{"APP.A", "AD", "AD", 480};
const Channel kOutOfStep{"APP.MIXED", "AE", "EA", 944};
// Without D: the exits write nothing to the program's output.
const Channel kQuiet{"APP.QUIET", "AE", "AE", 944};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Whether the outermost trailer of `bytes` carries this origin tag.
bool OutermostTag(const std::string& bytes, const std::string& tag) {
  return bytes.size() > 12 && bytes.substr(bytes.size() - 12, 4) == tag;
}

// The largest N of the lines "<label>N bytes" in a channel log.
long LargestLogged(const std::string& log, const std::string& label) {
  long largest = -1;
  for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) {
    largest = std::max(largest, std::atol(log.c_str() + at + label.size()));
  }
  return largest;
}

class ClientChannels : public ExitChannels {
 protected:
  void SetUp() override {
    ExitChannels::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_->AddUser("alice");
    b_->LearnFrom(*a_);
    a_->LearnFrom(*b_);
    b_->Configure({"PELORINE_CHANNEL_SECURITY=PELORINE_SENDER"});
    DefineLocal("QM2", kQueue);
    for (const Channel* c : {&kSealed, &kSigned, &kOutOfStep, &kQuiet}) DefineServerConnection(*c);
    tap_ = std::make_unique<WireTap>(address_, taps_.path());
    ASSERT_TRUE(tap_->ready());
    std::string order = "Order 4711: " + std::string(kPhrase) + " to dock 9.\n";
    while (order.size() < 4000) order += "Item " + std::to_string(order.size()) + ": one more crate.\n";
    order_ = work_.File("order.txt");
    std::ofstream(order_, std::ios::binary) << order;
  }
  void TearDown() override {
    tap_.reset();
    ExitChannels::TearDown();
  }

  void DefineServerConnection(const Channel& c, const std::string& qmgr = "QM2") {
    ChannelDef def;
    def.name = c.name;
    def.type = MQCHT_SVRCONN;
    def.security_exit = "plr_exit(Sec_Exit)";
    def.send_exit = "plr_exit(Send_Exit)";
    def.send_data = c.serverLetters;
    def.receive_exit = "plr_exit(Rec_Exit)";
    def.receive_data = c.serverLetters;
    def.max_segment_length = kMaxSegment;
    def.mca_user = "appuser";
    MqTest::DefineChannel(qmgr, def);
  }

  // A program of system A, in a process of its own with A's /var. A client
  // (`channel` given) has MQSERVER naming the channel at the relay, the
  // exit library at its end, and the queue manager root as an empty
  // directory: whatever it does with QM2 goes over the channel. Otherwise
  // the program runs on this machine's view, QM2's files and all.
  ChildResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& answers,
                  const Channel* channel, const std::vector<std::string>& overrides = {}) {
    std::vector<std::string> environment{"PLRSDIR=" + a_->dataDir(), "PELORINE_MQ_ROOT=" + root()};
    if (channel != nullptr) {
      environment.insert(environment.end(),
                         {"MQSERVER=" + std::string(channel->name) + "/TCP/" + tap_->address(),
                          "PELORINE_MQ_EXIT_PATH=" + std::string(kExitLibraryDir),
                          "PELORINE_MQ_SCYEXIT=plr_exit(Sec_Exit)", "PELORINE_MQ_SENDEXIT=plr_exit(Send_Exit)",
                          "PELORINE_MQ_SENDDATA=" + std::string(channel->clientLetters),
                          "PELORINE_MQ_RCVEXIT=plr_exit(Rec_Exit)",
                          "PELORINE_MQ_RCVDATA=" + std::string(channel->clientLetters)});
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    const std::string var = a_->var();
    const std::string qmgrs = root();
    const std::string empty = empty_.path();
    const bool hidden = channel != nullptr;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult r = guard::testing::RunProgram(argv, answers, environment, [&] {
      if (!guard::testing::UsePrivateVar(var)) return kNoPrivateView;
      if (hidden && (!guard::testing::HideDirectory(qmgrs, empty) || access((qmgrs + "/QM2").c_str(), F_OK) == 0)) {
        return kNoPrivateView;
      }
      return 0;
    });
    EXPECT_NE(r.exit_code, kNoPrivateView) << "no private view for " << program;
    return r;
  }

  // apisamplec over `channel`, or apisample on the server library without
  // one, on `queue` of QM2.
  ChildResult Sample(const std::vector<std::string>& options, const std::string& answers, const Channel* channel,
                     const std::vector<std::string>& overrides = {}, const std::string& queue = kQueue) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-q", queue, "-m", "QM2"});
    const char* program = channel != nullptr ? "apisamplec" : "apisample";
    return Run(guard::testing::BuildProgram("samples", program), args, answers, channel, overrides);
  }

  // The order signed by alice (`sealed`: enveloped for her), `count` times;
  // over `channel`, or locally.
  void PutOrder(int count, const Channel* channel, bool sealed = false) {
    ChildResult r = Sample({sealed ? "-e" : "-s", "-f", order_, "-c", std::to_string(count)},
                           sealed ? "alice\n" : "alice\npw-alice\n", channel);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_THAT(r.output, HasSubstr("MQPUT(message " + std::to_string(count) + ")")) << r.output;
  }

  // The connections the relay has seen since `first`.
  std::vector<TappedConnection> ConnectionsSince(size_t first) const {
    std::vector<TappedConnection> all = tap_->Connections();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())));
    return all;
  }

  // Whether a client has sent a get on a connection since `first`.
  bool GetSentSince(size_t first) const {
    for (const TappedConnection& connection : ConnectionsSince(first)) {
      for (const WireFrame& frame : connection.fromClient) {
        if (frame.type == kSegmentFrame && frame.payload.size() > kSegmentType && frame.payload[kSegmentType] == kGet) {
          return true;
        }
      }
    }
    return false;
  }

  guard::testing::TempDir work_;   // the clients' own files
  guard::testing::TempDir empty_;  // what the clients see at the queue manager root
  guard::testing::TempDir taps_;
  std::unique_ptr<WireTap> tap_;
  std::string order_;
};

// What the wire carried for one channel: segments that carry a message are
// protected by the exits ("NODE" trailers) and sealed when the letters hold
// E; the others pass as they are. None is longer than the channel allows.
void ExpectProtectedOnTheWire(const std::vector<TappedConnection>& connections, const Channel& c) {
  ASSERT_FALSE(connections.empty());
  std::set<uint8_t> protectedSeen;
  std::set<uint8_t> plainSeen;
  bool queueNamed = false;
  const bool sealed = std::string(c.clientLetters).find('E') != std::string::npos;
  for (const TappedConnection& connection : connections) {
    for (const auto* side : {&connection.fromClient, &connection.fromServer}) {
      for (const WireFrame& frame : *side) {
        if (frame.type != kSegmentFrame) continue;
        ASSERT_GE(frame.payload.size(), kSegmentHeader);
        EXPECT_LE(frame.payload.size(), static_cast<size_t>(kMaxSegment));
        const uint8_t type = frame.payload[kSegmentType];
        const std::string bytes = Text(frame.payload);
        if (kMessageSegments.count(type) != 0) {
          protectedSeen.insert(type);
          EXPECT_TRUE(OutermostTag(bytes, "NODE")) << "segment type " << int{type};
          if (sealed) {
            EXPECT_EQ(bytes.find(kPhrase), std::string::npos) << "segment type " << int{type};
          }
        } else {
          plainSeen.insert(type);
          EXPECT_FALSE(OutermostTag(bytes, "NODE")) << "segment type " << int{type};
          if (type == kOpen && bytes.find(kQueue) != std::string::npos) queueNamed = true;
        }
      }
    }
  }
  EXPECT_EQ(protectedSeen, kMessageSegments);
  EXPECT_EQ(plainSeen.count(kConnect), 1u);
  EXPECT_TRUE(queueNamed) << "the queue's open passes in the clear";
}

// apisamplec puts and gets through each channel: the messages arrive as the
// program made them, under the partner the security exchange proved as the
// MCA user, and the channel carried them protected. plr_admc, which makes
// no MQ call, works beside them without the queue manager's files.
TEST_F(ClientChannels, ClientProgramsReachTheQueueManagerOnlyThroughTheirProtectedChannel) {
  ChildResult users = Run(guard::testing::BuildProgram("admin", "plr_admc"), {"adminA", "pw-adminA", "-u"}, "",
                          &kSealed);
  EXPECT_EQ(users.exit_code, 0) << users.output;
  EXPECT_THAT(users.output, HasSubstr("alice"));
  EXPECT_TRUE(tap_->Connections().empty()) << "plr_admc opened a channel";

  const std::string saved = work_.File("saved.txt");
  for (const Channel* c : {&kSealed, &kSigned}) {
    SCOPED_TRACE(c->name);
    const size_t first = tap_->Connections().size();
    PutOrder(1, c, true);
    PutOrder(1, c);
    const std::vector<Message> arrived = Messages("QM2", kQueue);
    ASSERT_EQ(arrived.size(), 2u);
    for (const Message& m : arrived) {
      const std::string body = Text(m.body);
      EXPECT_TRUE(OutermostTag(body, "APPL")) << "nothing of the channel's protection is left";
      EXPECT_EQ(Text(std::vector<uint8_t>(m.md.UserIdentifier, m.md.UserIdentifier + 12)), "adminA      ")
          << "put as the partner the exchange proved";
    }
    EXPECT_THAT(Text(arrived[1].body), HasSubstr(kPhrase)) << "signed by alice, readable";
    // Without alice's password the sealed order cannot be opened: it goes to
    // the problem queue with a put1. The signed one comes back into the
    // saved file.
    ChildResult refused = Sample({"-g", "-f", saved, "-l", "16384"}, "alice\nwrong\n", c);
    EXPECT_THAT(refused.output, HasSubstr("Message kept on SYSTEM.PELORINE.PROBLEMS")) << refused.output;
    std::remove(saved.c_str());
    ChildResult got = Sample({"-g", "-f", saved, "-l", "16384"}, "alice\npw-alice\n", c);
    ASSERT_EQ(got.exit_code, 0) << got.output;
    EXPECT_THAT(got.output, HasSubstr("signature trailer - signed by alice"));
    EXPECT_EQ(Slurp(saved), "\r\nMessage #1 start\r\n" + Slurp(order_) + "\r\nMessage #1 end");
    EXPECT_EQ(Bodies("QM2", kProblems), std::vector<std::string>{Text(arrived[0].body)});
    EXPECT_EQ(Depth("QM2", kQueue), 0);
    Drain("QM2", kProblems);

    const std::vector<TappedConnection> connections = ConnectionsSince(first);
    EXPECT_EQ(connections.size(), 4u);
    ExpectProtectedOnTheWire(connections, *c);
    // Each end keeps the send exit's room free in every segment it cuts.
    const std::string space = "Length of reserved buffer area: " + std::to_string(c->exitSpace) + "\n";
    const std::string clientLog = a_->ChannelLog(c->name);
    const std::string serverLog = b_->ChannelLog(c->name);
    EXPECT_THAT(clientLog, HasSubstr(space));
    EXPECT_THAT(serverLog, HasSubstr(space));
    EXPECT_EQ(LargestLogged(clientLog, "Entry into SendExit: "), kMaxSegment - c->exitSpace) << "the put's segments";
    EXPECT_EQ(LargestLogged(serverLog, "Entry into SendExit: "), kMaxSegment - c->exitSpace) << "the get's reply";
    // The server connection ran as its partner, and gave the channel its own
    // MCA user back at the end.
    EXPECT_EQ(guard::testing::Count(serverLog, "MCA user identifier set to <adminA>\n"), connections.size());
    EXPECT_EQ(guard::testing::Count(serverLog, "MCA user identifier restored to <appuser>\n"), connections.size());
    EXPECT_THAT(clientLog, HasSubstr("Partner proved: adminB\n"));
  }
}

// A client connection makes no call before the security exchange has proved
// its partner in this channel instance: not to a server connection that runs
// no security exit, nor through a relay that answers "done" in place of
// security message 1, whatever the send and receive exits' letters (none:
// no send and receive exits).
TEST_F(ClientChannels, ClientCallsNothingBeforeItsPartnerIsProved) {
  guard::testing::TempDir copies;
  const WireTap forging(address_, copies.path(), Tamper::kFirstSecurityMessageAsDone);
  ASSERT_TRUE(forging.ready());
  struct Partner {
    const char* prefix;
    const WireTap& relay;
    const char* securityExit;
  };
  const Partner partners[] = {{"NOSEC.", *tap_, ""}, {"FORGED.", forging, "plr_exit(Sec_Exit)"}};
  for (const Partner& partner : partners) {
    for (const char* letters : {"A", "H", "AE", ""}) {
      const std::string name = partner.prefix + std::string(*letters != '\0' ? letters : "NONE");
      SCOPED_TRACE(name);
      ChannelDef def;
      def.name = name;
      def.type = MQCHT_SVRCONN;
      def.security_exit = partner.securityExit;
      if (*letters != '\0') {
        def.send_exit = "plr_exit(Send_Exit)";
        def.receive_exit = "plr_exit(Rec_Exit)";
      }
      def.send_data = def.receive_data = letters;
      def.max_segment_length = kMaxSegment;
      MqTest::DefineChannel("QM2", def);
      const Channel channel{def.name.c_str(), letters, letters, 0};
      std::vector<std::string> overrides{"MQSERVER=" + name + "/TCP/" + partner.relay.address()};
      if (*letters == '\0') overrides.insert(overrides.end(), {"PELORINE_MQ_SENDEXIT=", "PELORINE_MQ_RCVEXIT="});
      const size_t before = partner.relay.Connections().size();
      ChildResult put = Sample({"-s", "-f", order_}, "alice\npw-alice\n", &channel, overrides);
      EXPECT_THAT(put.output, HasSubstr("\nMQCONN Failed (MQRC_Q_MGR_NOT_AVAILABLE)")) << put.output;
      EXPECT_EQ(guard::testing::Count(a_->ChannelLog(name), "no partner proved"), 1u);
      std::vector<TappedConnection> connections = partner.relay.Connections();
      ASSERT_EQ(connections.size(), before + 1);
      for (const WireFrame& frame : connections.back().fromClient) {
        EXPECT_NE(frame.type, kSegmentFrame) << "the client sent a call";
      }
      EXPECT_EQ(Depth("QM2", kQueue), 0);
    }
  }
}

// A relay takes a client's connection for APP.AE to this system's own
// listener, of QM1, whose server connections run the same exits: the client
// refuses its partner there, which signs as this system's own administrator
// (unless the partner list names it) or binds its messages to another
// channel, and makes no call.
TEST_F(ClientChannels, ReflectedClientRefusesItsOwnSystemsServerEnd) {
  const Channel other{"APP.OTHER", kSealed.clientLetters, kSealed.serverLetters, kSealed.exitSpace};
  for (const Channel* c : {&kSealed, &other}) DefineServerConnection(*c, "QM1");
  DefineLocal("QM1", kQueue);
  const std::string own = Listen(*a_, "QM1");
  ASSERT_FALSE(own.empty());
  struct Case {
    const char* greeted;  // the server connection the relay greets
    const char* partners;
    const char* refusal;
  };
  const Case cases[] = {
      {kSealed.name, "", "Partner <adminA> is this end's own identity, which PELORINE_CHANNEL_PARTNERS does not list"},
      {"APP.OTHER", "PELORINE_CHANNEL_PARTNERS=adminA adminB",
       "the message is not bound to channel <APP.AE> from its receiving end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeted);
    a_->Configure(*c.partners != '\0' ? std::vector<std::string>{c.partners} : std::vector<std::string>{});
    guard::testing::TempDir copies;
    const WireTap relay(own, copies.path(), Tamper::kRenameChannel, 0, c.greeted);
    ASSERT_TRUE(relay.ready());
    ChildResult put = Sample({"-s", "-f", order_}, "alice\npw-alice\n", &kSealed,
                             {"MQSERVER=" + std::string(kSealed.name) + "/TCP/" + relay.address()});
    EXPECT_THAT(put.output, HasSubstr("\nMQCONN Failed (MQRC_Q_MGR_NOT_AVAILABLE)")) << put.output;
    EXPECT_THAT(a_->ChannelLog(kSealed.name), HasSubstr(c.refusal));
    const std::vector<TappedConnection> connections = relay.Connections();
    ASSERT_EQ(connections.size(), 1u);
    for (const WireFrame& frame : connections[0].fromClient) {
      EXPECT_NE(frame.type, kSegmentFrame) << "the client sent a call";
    }
    EXPECT_EQ(Depth("QM1", kQueue), 0);
  }
}

struct CallCase {
  const char* name;
  std::vector<std::string> options;
  int messages;  // on the queue before the call
  const char* queue;
  const char* shows;
  MQLONG remaining;  // on the queue after it
};

// The same calls locally on the server library and over a channel with the
// exits give the same results; a channel whose ends disagree, or whose
// client proves nothing, carries no call; a channel that breaks gives 2009.
TEST_F(ClientChannels, CallsOverTheChannelGiveTheLocalResultsAndABrokenChannelCarriesNone) {
  const std::string saved = work_.File("saved.txt");
  const std::vector<std::string> get = {"-g", "-f", saved, "-l", "16384"};
  const auto with = [&](std::vector<std::string> options, const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
  };
  const CallCase cases[] = {
      {"a get that waits in vain", with(get, {"-c", "2"}), 1, kQueue, "\nNo more messages", 0},
      {"a buffer too short", {"-g", "-f", saved, "-l", "16"}, 1, kQueue, "\nMessage buffer too short (16 < ", 1},
      {"an unknown queue", get, 0, "NO.SUCH.QUEUE", "\nMQOPEN Failed (", 0},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult results[2];
    for (const Channel* channel : {static_cast<const Channel*>(nullptr), &kQuiet}) {
      Drain("QM2", kQueue);
      std::remove(saved.c_str());
      if (c.messages > 0) PutOrder(c.messages, nullptr);
      results[channel != nullptr] = Sample(c.options, "alice\npw-alice\n", channel, {}, c.queue);
      EXPECT_EQ(Depth("QM2", kQueue), c.remaining);
    }
    EXPECT_THAT(results[1].output, HasSubstr(c.shows));
    EXPECT_EQ(results[1].output, results[0].output);
    EXPECT_EQ(results[1].exit_code, results[0].exit_code);
  }
  Drain("QM2", kQueue);

  // Different letters at the two ends: the server's receive exit refuses the
  // first message segment, and the channel closes.
  ChildResult outOfStep = Sample({"-s", "-f", order_}, "alice\npw-alice\n", &kOutOfStep);
  EXPECT_THAT(outOfStep.output, HasSubstr("MQPUT Failed (")) << outOfStep.output;
  EXPECT_THAT(b_->ChannelLog(kOutOfStep.name),
              HasSubstr("Error from CheckSecure(): Exitdata parameters are out of sync\n"));
  // A client without a security exit proves no partner: no connection.
  ChildResult unproved = Sample({"-s", "-f", order_}, "alice\npw-alice\n", &kSealed, {"PELORINE_MQ_SCYEXIT="});
  EXPECT_THAT(unproved.output, HasSubstr("\nMQCONN Failed (MQRC_Q_MGR_NOT_AVAILABLE)")) << unproved.output;
  EXPECT_THAT(b_->ChannelLog(kSealed.name),
              HasSubstr("Error(All phases of security exchange not completed) - in Security Exit\n"));
  EXPECT_EQ(Depth("QM2", kQueue), 0);

  // The agent dies while a get waits there (it waits 5 seconds for a message).
  const size_t first = tap_->Connections().size();
  std::thread crash([&] {
    for (int i = 0; i < 3000 && !GetSentSince(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    StopListener(true);
  });
  ChildResult broken = Sample(get, "alice\npw-alice\n", &kSealed);
  crash.join();
  EXPECT_THAT(broken.output, HasSubstr("\nMQGET Failed (MQRC_CONNECTION_BROKEN)")) << broken.output;
}

}  // namespace
}  // namespace guard::mq::testing
