// The put/get sample run as a user runs it: messages protected onto a queue of
// the embedded queue manager and got back, verified, into a saved-message
// file, with the users' keys on a real database server.
#include <gtest/gtest.h>

#include <fstream>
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

class PlrOp : public mq::testing::MqTest {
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

  ChildResult PlrOpRun(const std::vector<std::string>& options, const std::string& answers) const {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-q", kQueue, "-m", kQmgr});
    return testing::SharedApiSystem()->Run(testing::BuildProgram("samples", "plr_op"), args, answers);
  }
  static std::string Answers(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
  }
};

TEST_F(PlrOp, SignedAndEnvelopedMessagesComeBackIntoTheSavedFile) {
  const std::string source = dir().File("order.txt");
  ChildResult sign = PlrOpRun({"-s", "-f", source, "-c", "3"}, Answers({kSigner.id, kSigner.password}));
  ASSERT_EQ(sign.exit_code, 0) << sign.output;
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_NE(sign.output.find(std::string("S_MQPUT(message ") + n + ")"), std::string::npos) << sign.output;
  }
  ChildResult seal = PlrOpRun({"-e", "-f", source, "-c", "3"}, Answers({kRecipient.id}));
  ASSERT_EQ(seal.exit_code, 0) << seal.output;
  ASSERT_EQ(Depth(kQmgr, kQueue), 6);
  // Signed messages carry their text in the clear, enveloped ones do not.
  const std::vector<std::string> bodies = Bodies(kQmgr, kQueue);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i].find("two crates") != std::string::npos, i < 3) << i;

  // A stale file from an earlier run is replaced, not extended.
  const std::string saved = dir().File("saved.txt");
  std::ofstream(saved, std::ios::binary) << "stale contents";
  ChildResult get = PlrOpRun({"-g", "-f", saved, "-l", "8192", "-c", "6"},
                             Answers({kRecipient.id, kRecipient.password}));
  ASSERT_EQ(get.exit_code, 0) << get.output;
  std::string expected;
  for (int n = 1; n <= 6; ++n) expected += Record(n, kText);
  EXPECT_EQ(Slurp(saved), expected) << get.output;
  EXPECT_NE(get.output.find("signed by or encrypted for SIGNER"), std::string::npos) << get.output;
  EXPECT_NE(get.output.find("signed by or encrypted for RECIP"), std::string::npos) << get.output;
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_EQ(Depth(kQmgr, "SYSTEM.PELORINE.PROBLEMS"), 0);
}

TEST_F(PlrOp, EmptyQueueEndsAfterTheWaitWithoutTouchingTheFile) {
  const std::string saved = dir().File("saved.txt");
  std::ofstream(saved, std::ios::binary) << "kept";
  ChildResult get = PlrOpRun({"-g", "-f", saved, "-l", "1024", "-c", "3"},
                             Answers({kRecipient.id, kRecipient.password}));
  EXPECT_EQ(get.exit_code, 0) << get.output;
  EXPECT_NE(get.output.find("\nNo more messages"), std::string::npos) << get.output;
  EXPECT_EQ(Slurp(saved), "kept");
}

TEST_F(PlrOp, UnknownQueueManagerExitsWithAStatusThatIsNotTruncated) {
  std::vector<std::string> args = {"-g", "-f", dir().File("saved.txt"), "-l", "1024", "-q", kQueue, "-m", "NOSUCHQM"};
  ChildResult run = testing::SharedApiSystem()->Run(testing::BuildProgram("samples", "plr_op"), args,
                                                    Answers({kRecipient.id, kRecipient.password}));
  EXPECT_NE(run.output.find("\nMQCONN Failed ("), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Exit status 20"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 255);
}

}  // namespace
}  // namespace guard
