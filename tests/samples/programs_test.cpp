// The put/get samples run as a user runs them: messages protected onto a queue
// of the embedded queue manager and got back, verified, into a saved-message
// file, with the users' keys on a real database server.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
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

// A sample program and the lines it reports a signed and an enveloped message with.
struct Program {
  const char* name;
  const char* signedLine;
  const char* envelopedLine;
};

constexpr Program kPrograms[] = {
    {"plr_op", "signed by or encrypted for SIGNER", "signed by or encrypted for RECIP"},
    {"apisample", "signature trailer - signed by SIGNER", "encryption trailer - encrypted for RECIP"},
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
  }

  static ChildResult Start(const std::vector<std::string>& args, const std::string& answers) {
    return testing::SharedApiSystem()->Run(testing::BuildProgram("samples", GetParam().name), args, answers);
  }
  static ChildResult Sample(const std::vector<std::string>& options, const std::string& answers) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-q", kQueue, "-m", kQmgr});
    return Start(args, answers);
  }
  static std::string Answers(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
  }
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
  EXPECT_NE(get.output.find(GetParam().signedLine), std::string::npos) << get.output;
  EXPECT_NE(get.output.find(GetParam().envelopedLine), std::string::npos) << get.output;
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_EQ(Depth(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), 0);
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
  EXPECT_EQ(get.exit_code, 0) << get.output;
  EXPECT_EQ(Bodies(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), sent) << get.output;
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_FALSE(std::ifstream(saved).good());
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleProgram, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace guard
