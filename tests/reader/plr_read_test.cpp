// The command-queue reader against an embedded queue manager and the
// database server of the receiving system: export messages of system A are
// put on system B's command queue and plr_read registers them on B.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "protect/trailer.h"
#include "reader/command_queue.h"
#include "tests/admin/admin_system.h"
#include "tests/keystore/export_systems.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

using ::testing::HasSubstr;
using testing::BuildProgram;
using testing::ByteString;
using testing::ChildResult;
using testing::Signed;
using testing::Strings;
using testing::Unsigned;

TEST(QueueManagerOf, TriggerMessageOrName) {
  std::string trigger(732, ' ');
  trigger.replace(0, 4, "TMC ");
  trigger.replace(4, 8, "   2QMX ");
  trigger.replace(684, 3, "QMB");
  EXPECT_EQ(reader::QueueManagerOf(trigger.c_str()), "QMB");
  // Shorter than a trigger message: a queue manager name, cut to 47.
  EXPECT_EQ(reader::QueueManagerOf(trigger.substr(0, 731).c_str()), trigger.substr(0, 47));
  EXPECT_EQ(reader::QueueManagerOf("QM1"), "QM1");
  EXPECT_EQ(reader::QueueManagerOf(nullptr), "");
}

class PlrRead : public testing::TwoSystemsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoSystemsTest::SetUp());
    Mqm({"create", "QMB"});
    Mqm({"define-local", "QMB", reader::kCommandQueue});
    Mqm({"define-local", "QMB", reader::kProblemQueue});
  }
  std::vector<std::string> Environment() const {
    return {"PLRSDIR=" + b_.dir.path(), "PELORINE_MQ_ROOT=" + mq_.path(),
            "PATH=" + BuildProgram("keyhost", "") + ":/usr/bin:/bin"};
  }
  std::string Mqm(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{BuildProgram("mqtools", "plr_mqm")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult result = testing::RunProgram(argv, input, Environment());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }
  void Put(const ByteString& message) {
    const std::string file = mq_.File("message");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
    Mqm({"put", "QMB", reader::kCommandQueue, "--file=" + file});
  }
  int Depth(const std::string& queue) { return std::stoi(Mqm({"depth", "QMB", queue})); }
  ChildResult Read(const std::vector<std::string>& args = {"QMB"}) {
    std::vector<std::string> argv{BuildProgram("reader", "plr_read")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, {}, Environment());
  }
  std::string Log() const { return testing::FileContents(b_.dir.File("plr_read.log")); }
  testing::TempDir mq_;
};

TEST_F(PlrRead, EmptyCommandQueue) {
  ChildResult result = Read();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(Log(), HasSubstr("PLR_READ Version 300"));
  EXPECT_THAT(Log(), HasSubstr("\nChkCmd(): 0 messages processed\n"));
}

TEST_F(PlrRead, RegistersEveryMessageOnTheQueue) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  Put(FromAdminA({alice_}));
  Put(FromAdminA({carol_}));
  Put(FromAdminA({dave_}));
  ChildResult result = Read();
  EXPECT_EQ(result.exit_code, 0) << Log();
  EXPECT_THAT(Log(), HasSubstr("\nChkCmd(): 3 messages processed\n"));
  EXPECT_EQ(Depth(reader::kCommandQueue), 0);
  EXPECT_EQ(Depth(reader::kProblemQueue), 0);
  EXPECT_TRUE(KnownOnB("alice"));
  EXPECT_TRUE(KnownOnB("carol"));
  EXPECT_TRUE(KnownOnB("dave"));
}

TEST_F(PlrRead, UnknownAdministratorStopsTheReaderAtThatMessage) {
  const ByteString first = FromAdminA({alice_});
  Put(first);
  Put(FromAdminA({carol_}));
  ChildResult result = Read();
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(Log(), HasSubstr("ChkCmd(Import Administrator key of sending system before importing user keys.) "
                               "from Register...\n"));
  EXPECT_THAT(Log(), HasSubstr("ChkCmd(): Message being diverted to SYSTEM.PELORINE.PROBLEMS\n"));
  EXPECT_THAT(Log(), HasSubstr("\nChkCmd(): 0 messages processed\n"));
  EXPECT_EQ(Depth(reader::kProblemQueue), 1);
  EXPECT_EQ(Depth(reader::kCommandQueue), 1);
  const std::string out = mq_.File("problem");
  Mqm({"get", "QMB", reader::kProblemQueue, "--file=" + out});
  EXPECT_EQ(testing::FileContents(out), std::string(first.begin(), first.end()));
  EXPECT_FALSE(KnownOnB("alice"));
}

TEST_F(PlrRead, TamperedAndUnauthorisedMessagesGoToTheProblemQueue) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  ByteString tampered = FromAdminA({carol_});
  tampered[40] ^= 0x20;
  Put(FromAdminA({alice_}));
  Put(tampered);
  Put(FromAdminA({dave_}));
  EXPECT_NE(Read().exit_code, 0);
  EXPECT_THAT(Log(), HasSubstr("ChkCmd(Message was modified) from Register...\n"));
  EXPECT_THAT(Log(), HasSubstr("\nChkCmd(): 1 messages processed\n"));
  EXPECT_TRUE(KnownOnB("alice"));
  EXPECT_FALSE(KnownOnB("carol"));
  EXPECT_FALSE(KnownOnB("dave"));
  EXPECT_EQ(Depth(reader::kProblemQueue), 1);
  EXPECT_EQ(Depth(reader::kCommandQueue), 1);

  // The message behind it is read by the next run; one signed by B's own
  // user and an unsigned one are refused in turn.
  Mqm({"get", "QMB", reader::kProblemQueue, "--file=" + mq_.File("discarded")});
  EXPECT_EQ(Read().exit_code, 0) << Log();
  EXPECT_TRUE(KnownOnB("dave"));
  Put(Signed(b_, kAnchorNode, "bob", Strings({carol_})));
  EXPECT_NE(Read().exit_code, 0);
  EXPECT_THAT(Log(), HasSubstr("ChkCmd(Message not signed by the given user ID) from Register...\n"));
  Put(Unsigned("adminA", Strings({carol_})));
  EXPECT_NE(Read().exit_code, 0);
  EXPECT_EQ(Depth(reader::kProblemQueue), 2);
  EXPECT_FALSE(KnownOnB("carol"));
}

TEST_F(PlrRead, TriggerMessageNamesTheQueueManager) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  Put(FromAdminA({alice_}));
  std::string trigger(732, ' ');
  trigger.replace(0, 8, "TMC    2");
  trigger.replace(684, 3, "QMB");
  EXPECT_EQ(Read({trigger}).exit_code, 0) << Log();
  EXPECT_TRUE(KnownOnB("alice"));
}

TEST_F(PlrRead, StartedByTheTriggerMonitor) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  Mqm({"define-local", "QMB", "INITQ"});
  Mqm({"define-local", "QMB", reader::kCommandQueue, "--replace", "--trigger=first", "--initq=INITQ",
       "--program=" + BuildProgram("reader", "plr_read")});
  Put(FromAdminA({alice_, carol_}));
  std::vector<std::string> monitor{BuildProgram("mqtools", "plr_mqtrm"), "QMB", "INITQ", "--idle=3000"};
  ChildResult ran = testing::RunProgram(monitor, {}, Environment());
  EXPECT_EQ(ran.exit_code, 0) << ran.output;
  // The reader the monitor started may still be finishing.
  for (int i = 0; i < 300 && Log().find("messages processed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(Log(), HasSubstr("\nChkCmd(): 1 messages processed\n"));
  EXPECT_TRUE(KnownOnB("alice"));
  EXPECT_TRUE(KnownOnB("carol"));
}

// Counts the lines of a text that hold `what`.
size_t Lines(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// A problem queue that cannot take a junk message at the head of the
// command queue: how it is made so, and whether the queue manager has a
// dead-letter queue.
struct StuckCase {
  const char* name;
  std::vector<std::string> problemQueue;  // plr_mqm arguments
  bool deadLetterQueue;
  friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class PlrReadStuck : public PlrRead, public ::testing::WithParamInterface<StuckCase> {};

// The junk is put back, counted, and the export behind it registered; the
// trigger monitor starts the reader once, not in a loop, and ends when
// idle. Once the junk has come back three times it goes to the dead-letter
// queue, or stays and is passed by, which the log says once.
TEST_P(PlrReadStuck, JunkThatCannotBeSetAsideNeitherStormsNorBlocksTheQueue) {
  const StuckCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  Mqm({"define-local", "QMB", "INITQ"});
  Mqm({"define-local", "QMB", reader::kCommandQueue, "--replace", "--trigger=first", "--initq=INITQ",
       "--program=" + BuildProgram("reader", "plr_read")});
  Mqm(c.problemQueue);
  if (c.deadLetterQueue) Mqm({"alter-qmgr", "QMB", "--dlq=DLQ"});
  Put(ByteString(5000, 'j'));
  Put(FromAdminA({alice_}));

  // A monitor that never goes idle is stopped (exit status 124) after a
  // minute.
  std::vector<std::string> monitor{"/usr/bin/timeout", "60", BuildProgram("mqtools", "plr_mqtrm"), "QMB",
                                   "INITQ", "--idle=2500"};
  ChildResult ran = testing::RunProgram(monitor, {}, Environment());
  EXPECT_EQ(ran.exit_code, 0) << ran.output;
  EXPECT_EQ(Lines(ran.output, "plr_mqtrm: started"), 1u) << ran.output;
  for (int i = 0; i < 300 && Log().find("messages processed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(KnownOnB("alice")) << Log();
  EXPECT_EQ(Depth(reader::kCommandQueue), 1);
  EXPECT_EQ(Lines(Log(), "MQPUT1 failure"), 1u) << Log();
  EXPECT_THAT(Log(), HasSubstr("ChkCmd(): Message left on SYSTEM.PELORINE.COMMANDS; reading goes on\n"));

  for (int run = 2; run <= 3; ++run) EXPECT_NE(Read().exit_code, 0) << Log();
  EXPECT_EQ(Lines(Log(), "MQPUT1 failure"), 3u) << Log();
  for (int run = 4; run <= 5; ++run) EXPECT_EQ(Read().exit_code, 0) << Log();
  EXPECT_EQ(Lines(Log(), "MQPUT1 failure"), 3u) << "no longer registered";
  if (c.deadLetterQueue) {
    EXPECT_THAT(Log(), HasSubstr("ChkCmd(): Message backed out 3 times moved to the dead-letter queue DLQ\n"));
    EXPECT_EQ(Depth(reader::kCommandQueue), 0);
    EXPECT_EQ(Depth("DLQ"), 1);
  } else {
    EXPECT_EQ(Lines(Log(), "ChkCmd(): Message backed out 3 times left on SYSTEM.PELORINE.COMMANDS and passed by from "
                           "now on: no dead-letter queue\n"),
              1u)
        << Log();
    EXPECT_EQ(Depth(reader::kCommandQueue), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProblemQueues, PlrReadStuck,
    ::testing::Values(StuckCase{"deleted", {"delete-queue", "QMB", reader::kProblemQueue}, true},
                      StuckCase{"too_small",
                                {"define-local", "QMB", reader::kProblemQueue, "--maxmsgl=1000", "--replace"},
                                false}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// A failure of the receiving system's own (its key server cannot be
// started) leaves the message where it is, for the next run, and sets
// nothing aside.
TEST_F(PlrRead, ALocalFailureLeavesTheMessageOnTheCommandQueue) {
  ASSERT_NO_FATAL_FAILURE(ImportAdministratorKeyOnB());
  Put(FromAdminA({alice_}));
  b_.server.Stop();
  std::vector<std::string> argv{BuildProgram("reader", "plr_read"), "QMB"};
  std::vector<std::string> environment = Environment();
  environment.back() = "PATH=/usr/bin:/bin";
  ChildResult result = testing::RunProgram(argv, {}, environment);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(Log(), HasSubstr("ChkCmd(DB server not started) from Register...: message left on "
                               "SYSTEM.PELORINE.COMMANDS\n"));
  EXPECT_EQ(Depth(reader::kCommandQueue), 1);
  EXPECT_EQ(Depth(reader::kProblemQueue), 0);
  ASSERT_TRUE(b_.server.Start(b_.dir.path()));
  EXPECT_EQ(Read().exit_code, 0) << Log();
  EXPECT_TRUE(KnownOnB("alice"));
}

}  // namespace
}  // namespace guard
