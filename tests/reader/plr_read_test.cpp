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
    std::vector<std::string> argv{BuildProgram("platform/mq", "plr_mqm")};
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
  std::vector<std::string> monitor{BuildProgram("platform/mq", "plr_mqtrm"), "QMB", "INITQ", "--idle=3000"};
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

}  // namespace
}  // namespace guard
