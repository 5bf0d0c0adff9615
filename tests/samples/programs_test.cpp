// The put/get samples run as a user runs them: messages protected onto a queue
// of the embedded queue manager and got back, verified, into a saved-message
// file, with the users' keys on a real database server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/admin/admin_system.h"
#include "tests/api/api_users.h"
#include "tests/platform/mq/mq_fixture.h"

namespace guard {
namespace {

using testing::ChildResult;
using testing::kRecipient;
using testing::kSigner;

constexpr char kQmgr[] = "QMSAMPLE";
constexpr char kQueue[] = "SAMPLE.ORDERS";
const std::string kText = "Order 4711: <two crates> to dock 9.\n";

std::string Record(int number, const std::string& body) {
  const std::string n = std::to_string(number);
  return "\r\nMessage #" + n + " start\r\n" + body + "\r\nMessage #" + n + " end";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A sample program and how it names the user of a received message's
// outermost trailer, by the kind of that trailer.
struct Program {
  const char* name;
  const char* signedBy;
  const char* envelopedFor;
  const char* rangesFor;
  bool client;  // on the MQ client library: reaches the queue manager through an agent
};

// plr_op reports only the user; apisample also names the kind of trailer.
constexpr char kEitherUser[] = "signed by or encrypted for ";
constexpr char kSignatureBy[] = "signature trailer - signed by ";
constexpr char kEnvelopeFor[] = "encryption trailer - encrypted for ";
constexpr char kRangesFor[] = "range encryption trailer - encrypted for ";
constexpr Program kPrograms[] = {
    {"plr_op", kEitherUser, kEitherUser, kEitherUser, false},
    {"apisample", kSignatureBy, kEnvelopeFor, kRangesFor, false},
    // The same program on the client MQ library.
    {"apisamplec", kSignatureBy, kEnvelopeFor, kRangesFor, true},
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class SampleProgram : public mq::testing::MqTest, public ::testing::WithParamInterface<Program> {
 protected:
  static void SetUpTestSuite() { testing::StartApiUsers(); }
  static void TearDownTestSuite() { testing::StopApiUsers(); }
  void SetUp() override {
    MqTest::SetUp();
    CreateQmgr(kQmgr);
    DefineLocal(kQmgr, kQueue);
    DefineLocal(kQmgr, "SYSTEM.PELORINE.PROBLEMS");
    std::ofstream(dir().File("order.txt"), std::ios::binary) << kText;
    if (GetParam().client) Serve();
  }
  void TearDown() override {
    agent_.reset();
    client_environment_.clear();
    MqTest::TearDown();
  }

  // A server-connection channel and an agent serving it; the client program
  // is pointed at a root without queue managers, so that only the channel
  // can reach this one.
  void Serve() {
    mq::ChannelDef svrconn;
    svrconn.name = "SAMPLE.SVRCONN";
    svrconn.type = MQCHT_SVRCONN;
    DefineChannel(kQmgr, svrconn);
    agent_ = std::make_unique<mq::testing::ServingAgent>(root(), kQmgr, dir().File("ready"));
    ASSERT_TRUE(agent_->ready());
    client_environment_ = {"MQSERVER=" + agent_->Server(svrconn.name), "PELORINE_MQ_ROOT=" + dir().File("elsewhere")};
  }

  static ChildResult Start(const std::vector<std::string>& args, const std::string& answers,
                           std::vector<std::string> environment = {}) {
    environment.insert(environment.end(), client_environment_.begin(), client_environment_.end());
    return testing::SharedApiSystem()->Run(testing::BuildProgram("samples", GetParam().name), args, answers,
                                           environment);
  }
  static ChildResult Sample(const std::vector<std::string>& options, const std::string& answers,
                            const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-q", kQueue, "-m", kQmgr});
    return Start(args, answers, environment);
  }
  static std::string Answers(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
  }

  static inline std::unique_ptr<mq::testing::ServingAgent> agent_;
  static inline std::vector<std::string> client_environment_;
};

TEST_P(SampleProgram, SignedAndEnvelopedMessagesComeBackIntoTheSavedFile) {
  const std::string source = dir().File("order.txt");
  ChildResult sign = Sample({"-s", "-f", source, "-c", "3"}, Answers({kSigner.id, kSigner.password}));
  ASSERT_EQ(sign.exit_code, 0) << sign.output;
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_NE(sign.output.find(std::string("MQPUT(message ") + n + ")"), std::string::npos) << sign.output;
  }
  ChildResult seal = Sample({"-e", "-f", source, "-c", "3"}, Answers({kRecipient.id}));
  ASSERT_EQ(seal.exit_code, 0) << seal.output;
  ASSERT_EQ(Depth(kQmgr, kQueue), 6);
  // Signed messages carry their text in the clear, enveloped ones do not.
  const std::vector<std::string> bodies = Bodies(kQmgr, kQueue);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i].find("two crates") != std::string::npos, i < 3) << i;

  // A stale file from an earlier run is replaced, not extended.
  const std::string saved = dir().File("saved.txt");
  std::ofstream(saved, std::ios::binary) << "stale contents";
  ChildResult get = Sample({"-g", "-f", saved, "-l", "8192", "-c", "6"},
                             Answers({kRecipient.id, kRecipient.password}));
  ASSERT_EQ(get.exit_code, 0) << get.output;
  std::string expected;
  for (int n = 1; n <= 6; ++n) expected += Record(n, kText);
  EXPECT_EQ(Slurp(saved), expected) << get.output;
  EXPECT_NE(get.output.find(std::string(GetParam().signedBy) + kSigner.id), std::string::npos) << get.output;
  EXPECT_NE(get.output.find(std::string(GetParam().envelopedFor) + kRecipient.id), std::string::npos) << get.output;
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_EQ(Depth(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), 0);
}

// The "-b" list of the output ranges a run reports, "offset,length,...".
std::string ReportedOutputRanges(const std::string& output, int& count) {
  constexpr char kMark[] = "OUTPUT offset(";
  std::string list;
  count = 0;
  for (size_t at = output.find(kMark); at != std::string::npos; at = output.find(kMark, at + 1)) {
    int offset = 0;
    int length = 0;
    if (std::sscanf(output.c_str() + at, "OUTPUT offset(%d) length(%d)", &offset, &length) != 2) continue;
    list += (count++ == 0 ? "" : ",") + std::to_string(offset) + "," + std::to_string(length);
  }
  return list;
}

// An action that encrypts parts of the message: between "<" and ">", or at
// the offsets of -a/-b, alone or combined with a signature.
struct PartCase {
  std::vector<std::string> options;
  bool signs;            // also prompts for the signer
  const char* trailers;  // -t of the get: a combined action has two
  bool outerSigned;      // the signature is the outermost trailer
  bool getAtOffsets;     // the get names the encrypted ranges the put reported
};

TEST_P(SampleProgram, PartlyEncryptedMessagesComeBackWhole) {
  const std::vector<std::string> offsets = {"-a", "2", "-b", "0,5,13,10"};  // "Order" and "two crates"
  const auto with = [&](const char* action) {
    std::vector<std::string> options = {action};
    options.insert(options.end(), offsets.begin(), offsets.end());
    return options;
  };
  const PartCase cases[] = {
      {{"-r"}, false, "0", false, false},      {with("-o"), false, "0", false, false},
      {{"-x"}, true, "2", true, false},        {{"-z"}, true, "2", false, false},
      {with("-u"), true, "2", true, true},     {with("-v"), true, "2", false, true},
  };
  const std::string source = dir().File("order.txt");
  const std::string saved = dir().File("saved.txt");
  for (const PartCase& c : cases) {
    SCOPED_TRACE(c.options.front());
    std::vector<std::string> put = c.options;
    put.insert(put.end(), {"-f", source});
    const std::string ids = c.signs ? Answers({kSigner.id, kSigner.password, kRecipient.id}) : Answers({kRecipient.id});
    ChildResult sent = Sample(put, ids);
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    const std::vector<std::string> bodies = Bodies(kQmgr, kQueue);
    ASSERT_EQ(bodies.size(), 1u) << sent.output;
    // Only the chosen parts are hidden: "Order" only when named by offsets.
    EXPECT_EQ(bodies[0].find("two crates"), std::string::npos);
    EXPECT_NE(bodies[0].find("4711"), std::string::npos);
    EXPECT_EQ(bodies[0].find("Order 4711") == std::string::npos, c.options.size() > 1);

    std::vector<std::string> get = {"-g", "-f", saved, "-l", "8192", "-t", c.trailers};
    if (c.getAtOffsets) {
      int count = 0;
      const std::string ranges = ReportedOutputRanges(sent.output, count);
      ASSERT_EQ(count, 2) << sent.output;
      get.insert(get.end(), {"-a", std::to_string(count), "-b", ranges});
    }
    ChildResult got = Sample(get, Answers({kRecipient.id, kRecipient.password}));
    ASSERT_EQ(got.exit_code, 0) << got.output;
    EXPECT_EQ(Slurp(saved), Record(1, kText)) << got.output;
    const std::string outer = c.outerSigned ? std::string(GetParam().signedBy) + kSigner.id
                                            : std::string(GetParam().rangesFor) + kRecipient.id;
    EXPECT_NE(got.output.find(outer), std::string::npos) << got.output;
    EXPECT_EQ(got.output.find("PLR_AnalyzeAtOffsets successful.") != std::string::npos, c.getAtOffsets) << got.output;
    if (c.getAtOffsets) {
      // Opened, the ranges are where the put found them.
      int count = 0;
      EXPECT_EQ(ReportedOutputRanges(got.output, count), "0,5,13,10") << got.output;
    }
    EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  }
}

TEST_P(SampleProgram, EmptyQueueEndsAfterTheWaitWithoutTouchingTheFile) {
  const std::string saved = dir().File("saved.txt");
  std::ofstream(saved, std::ios::binary) << "kept";
  ChildResult get = Sample({"-g", "-f", saved, "-l", "1024", "-c", "3"},
                             Answers({kRecipient.id, kRecipient.password}));
  EXPECT_EQ(get.exit_code, 0) << get.output;
  EXPECT_NE(get.output.find("\nNo more messages"), std::string::npos) << get.output;
  EXPECT_EQ(Slurp(saved), "kept");
}

TEST_P(SampleProgram, UnknownQueueManagerExitsWithAStatusThatIsNotTruncated) {
  std::vector<std::string> args = {"-g", "-f", dir().File("saved.txt"), "-l", "1024", "-q", kQueue, "-m", "NOSUCHQM"};
  ChildResult run = Start(args, Answers({kRecipient.id, kRecipient.password}));
  EXPECT_NE(run.output.find("\nMQCONN Failed ("), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Exit status 20"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 255);
}

// A message that fails its analysis was already taken off the queue; it must
// not be lost but kept, byte for byte, on the problem queue.
TEST_P(SampleProgram, UnanalysableMessageIsKeptOnTheProblemQueue) {
  ChildResult seal = Sample({"-e", "-f", dir().File("order.txt")}, Answers({kRecipient.id}));
  ASSERT_EQ(seal.exit_code, 0) << seal.output;
  const std::vector<std::string> sent = Bodies(kQmgr, kQueue);
  ASSERT_EQ(sent.size(), 1u);
  const std::string saved = dir().File("saved.txt");
  ChildResult get = Sample({"-g", "-f", saved, "-l", "8192"}, Answers({kRecipient.id, "wrong"}));
  EXPECT_EQ(get.exit_code, 255) << get.output;
  EXPECT_NE(get.output.find("Exit status 1029 (reported as 255)"), std::string::npos) << get.output;
  EXPECT_EQ(Bodies(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), sent) << get.output;
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_FALSE(std::ifstream(saved).good());
}

// A put that fails (a wrong password) or a queue that cannot be opened ends
// the run with that failure's status, never with 0, and puts nothing.
TEST_P(SampleProgram, AFailedPutOrOpenEndsTheRunWithItsStatus) {
  const bool wrapper = std::string_view(GetParam().name) == "plr_op";
  ChildResult sign = Sample({"-s", "-f", dir().File("order.txt"), "-c", "2"}, Answers({kSigner.id, "wrong"}));
  EXPECT_EQ(sign.exit_code, 255) << sign.output;
  EXPECT_NE(sign.output.find(wrapper ? "\nS_MQPUT Failed (Invalid password)" : "\nPLR_Sign error(Invalid password)"),
            std::string::npos)
      << sign.output;
  EXPECT_NE(sign.output.find("Exit status 1029 (reported as 255)"), std::string::npos) << sign.output;
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);

  ChildResult open = Start({"-e", "-f", dir().File("order.txt"), "-q", "NO.SUCH.QUEUE", "-m", kQmgr},
                           Answers({kRecipient.id}));
  EXPECT_EQ(open.exit_code, 255) << open.output;
  EXPECT_NE(open.output.find("\nMQOPEN Failed (MQRC_UNKNOWN_OBJECT_NAME)"), std::string::npos) << open.output;
  EXPECT_NE(open.output.find("Exit status 2085 (reported as 255)"), std::string::npos) << open.output;
}

std::string ProgramName(const ::testing::TestParamInfo<Program>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Samples, SampleProgram, ::testing::ValuesIn(kPrograms), ProgramName);

// plr_op, whose get removes every trailer asked for in one S_MQGET.
class PutGetSample : public SampleProgram {};

// A message protected twice by `action`: the one get removes both trailers
// and names the user of the outer one, the signer when the signature was
// made last, the recipient when the envelope was.
struct TwoTrailerCase {
  const char* action;
  const char* outerUser;
};

TEST_P(PutGetSample, GetOfTwoTrailersNamesTheOuterTrailersUser) {
  const TwoTrailerCase cases[] = {{"-w", kSigner.id}, {"-y", kRecipient.id}};
  const std::string saved = dir().File("saved.txt");
  for (const TwoTrailerCase& c : cases) {
    SCOPED_TRACE(c.action);
    ChildResult sent = Sample({c.action, "-f", dir().File("order.txt")},
                              Answers({kSigner.id, kSigner.password, kRecipient.id}));
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    ChildResult got =
        Sample({"-g", "-f", saved, "-l", "8192", "-t", "2"}, Answers({kRecipient.id, kRecipient.password}));
    ASSERT_EQ(got.exit_code, 0) << got.output;
    EXPECT_NE(got.output.find(std::string("\nMessage was signed by or encrypted for ") + c.outerUser + "\n"),
              std::string::npos)
        << got.output;
    EXPECT_EQ(got.output.find("trailer - "), std::string::npos) << got.output;
    EXPECT_EQ(Slurp(saved), Record(1, kText)) << got.output;
  }
  EXPECT_EQ(Depth(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), 0);
}

// A sealed message whose first cipher byte was changed: the envelope opens,
// the signature under it no longer matches.
void SpoilSealedBody(const std::string& qmgr, const std::string& queue) {
  mq::testing::Connected c(qmgr);
  MQHOBJ hobj = c.Open(queue, MQOO_INPUT_AS_Q_DEF);
  MQMD md = {MQMD_DEFAULT};
  std::string body;
  MQLONG length = 0;
  ASSERT_EQ(c.Get(hobj, MQGMO_NONE, 8192, body, length, &md), MQRC_NONE);
  c.Close(hobj);
  body[0] = static_cast<char>(body[0] ^ 0x01);
  ASSERT_EQ(c.Put1(queue, body, &md), MQRC_NONE);
}

// The signature under the envelope fails: the get wrapper keeps the message
// on the problem queue as it arrived, still sealed; nothing is saved and the
// run ends with the failure.
TEST_P(PutGetSample, InnerTrailerThatFailsKeepsTheMessageAsItArrived) {
  ChildResult sent =
      Sample({"-y", "-f", dir().File("order.txt")}, Answers({kSigner.id, kSigner.password, kRecipient.id}));
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  SpoilSealedBody(kQmgr, kQueue);
  const std::vector<std::string> spoilt = Bodies(kQmgr, kQueue);
  const std::string saved = dir().File("saved.txt");
  ChildResult got = Sample({"-g", "-f", saved, "-l", "8192", "-t", "2"}, Answers({kRecipient.id, kRecipient.password}));
  EXPECT_EQ(got.exit_code, 255) << got.output;
  EXPECT_NE(got.output.find("\nS_MQGET Failed ("), std::string::npos) << got.output;
  EXPECT_FALSE(std::ifstream(saved).good());
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_EQ(Bodies(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), spoilt) << got.output;
}

INSTANTIATE_TEST_SUITE_P(Samples, PutGetSample, ::testing::ValuesIn(std::begin(kPrograms), std::begin(kPrograms) + 1),
                         ProgramName);

// apisample, which retries a protection whose output buffer was too short.
class ApiSample : public SampleProgram {};

// The environment that preloads the library offering the first signing or
// analysis a too-short buffer; the sanitizer runtime is told not to insist
// on coming first.
std::vector<std::string> ShortFirstOutput() {
  std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) sanitizer += std::string(":") + options;
  return {std::string("LD_PRELOAD=") + SHORT_FIRST_OUTPUT, sanitizer};
}

std::string RetryLine(size_t length) {
  return "\nReallocating output buffer with " + std::to_string(length) + " bytes and retrying";
}

// The pass that failed put or saved nothing; the retry is an extra pass that
// works on the same message with a buffer of the length the call asked for.
TEST_P(ApiSample, TooShortOutputIsEnlargedToTheAskedLengthAndRetried) {
  ChildResult sign = Sample({"-s", "-f", dir().File("order.txt")}, Answers({kSigner.id, kSigner.password}),
                            ShortFirstOutput());
  ASSERT_EQ(sign.exit_code, 0) << sign.output;
  const std::vector<std::string> bodies = Bodies(kQmgr, kQueue);
  ASSERT_EQ(bodies.size(), 1u) << sign.output;
  EXPECT_NE(sign.output.find(RetryLine(bodies[0].size())), std::string::npos) << sign.output;
  EXPECT_NE(sign.output.find("MQPUT(message 2)"), std::string::npos) << sign.output;

  // The message got before the retry is analysed again, not replaced by the next.
  const std::string saved = dir().File("saved.txt");
  ChildResult get = Sample({"-g", "-f", saved, "-l", "8192"}, Answers({kRecipient.id, kRecipient.password}),
                           ShortFirstOutput());
  ASSERT_EQ(get.exit_code, 0) << get.output;
  EXPECT_NE(get.output.find(RetryLine(kText.size())), std::string::npos) << get.output;
  EXPECT_EQ(Slurp(saved), Record(2, kText)) << get.output;  // numbered by the pass that saved it
  EXPECT_EQ(get.output.find("No more messages"), std::string::npos) << get.output;
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_EQ(Depth(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), 0);
}

INSTANTIATE_TEST_SUITE_P(Samples, ApiSample, ::testing::ValuesIn(std::begin(kPrograms) + 1, std::end(kPrograms)),
                         ProgramName);

}  // namespace
}  // namespace guard
