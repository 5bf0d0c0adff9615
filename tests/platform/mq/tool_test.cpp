// The command-line tool driven by hand, as a person would: queue managers,
// queues, messages from standard input and files, triggering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mq/ccsid.h"
#include "tests/platform/mq/mq_fixture.h"
#include "tests/support/child_process.h"

namespace guard::mq::testing {
namespace {

using guard::testing::ChildResult;
using guard::testing::RunProgram;

const std::string kTool = GUARD_BINARY_DIR "/mqtools/plr_mqm";
const std::string kMonitor = GUARD_BINARY_DIR "/mqtools/plr_mqtrm";
const std::string kTarget = GUARD_BINARY_DIR "/tests/platform/mq/mq_trigger_target";

// Each call runs the tool as a new process. The calls have only the root in common, so whatever
// one command makes must be found there by the next.
class ToolTest : public MqTest {
 protected:
  ChildResult Tool(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), kTool);
    return RunProgram(args, input, {"PELORINE_MQ_ROOT=" + root()});
  }
  // Runs the tool and expects success.
  std::string Ok(const std::vector<std::string>& args, const std::string& input = {}) {
    // A failure is recorded but does not stop the test; the tool's output goes into the message.
    ChildResult r = Tool(args, input);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.output;
    return r.output;
  }
};

TEST_F(ToolTest, QueueManagersQueuesAndMessagesByHand) {
  EXPECT_NE(Ok({"create", "QM1", "--ccsid=1208"}).find("CCSID 1208"), std::string::npos);
  {
    // Asks from the test's own process, so the CCSID is seen to be stored with the queue manager
    // and not merely printed by the tool.
    Connected c("QM1");
    EXPECT_EQ(InqQmgrCCSID(c.h()), 1208);
  }
  Ok({"define-local", "QM1", "Q.A"});
  Ok({"define-local", "QM1", "XQ", "--xmitq-usage"});
  // RQ holds no messages itself: what is put to it goes to XQ, addressed to TARGET on QM2.
  Ok({"define-remote", "QM1", "RQ", "--rname=TARGET", "--rqmname=QM2", "--xmitq=XQ"});
  EXPECT_EQ(Tool({"define-local", "QM1", "Q.A"}).exit_code, 1);  // exists already

  // The length is given because the text has a NUL inside; without it the string would end after
  // "bin".
  const std::string binary("bin\0ary\xff", 8);
  dir().Write("body.bin", binary);
  Ok({"put", "QM1", "Q.A"}, "alpha");
  // Two copies of the file's 8 bytes follow "alpha", which makes the depth of 3 checked below.
  Ok({"put", "QM1", "Q.A", "--file=" + dir().File("body.bin"), "--count=2", "--persistent"});
  std::string listing = Ok({"browse", "QM1", "Q.A"});
  EXPECT_NE(listing.find("1 length=5 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("2 length=8 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("3 length=8 format='' priority=0 persistence=1"), std::string::npos) << listing;
  const std::string text = Ok({"browse", "QM1", "Q.A", "--text"});
  EXPECT_NE(text.find("1 length=5 "), std::string::npos) << text;
  EXPECT_NE(text.find("  text: alpha\n"), std::string::npos) << text;
  // With --text, the NUL and the 0xff byte are shown as dots.
  EXPECT_NE(text.find("  text: bin.ary.\n"), std::string::npos) << text;
  EXPECT_EQ(Ok({"depth", "QM1", "Q.A"}), "3\n");

  ChildResult got = Tool({"get", "QM1", "Q.A"});
  ASSERT_EQ(got.exit_code, 0);
  // Only the start is compared, as the tool prints more after the message body.
  EXPECT_EQ(got.output.substr(0, 5), "alpha");
  Ok({"get", "QM1", "Q.A", "--file=" + dir().File("out.bin")});
  EXPECT_EQ(dir().Read("out.bin"), binary);

  // Two of the three messages have been taken, so one is left and the delete needs --purge.
  EXPECT_EQ(Tool({"delete-queue", "QM1", "Q.A"}).exit_code, 1);  // not empty
  Ok({"delete-queue", "QM1", "Q.A", "--purge"});
  EXPECT_EQ(Tool({"get", "QM1", "Q.A"}).exit_code, 1);  // gone

  Ok({"put", "QM1", "RQ", "--user=mqm"}, "to the other side");
  std::string xmit = Ok({"browse", "QM1", "XQ"});
  // On the transmission queue the 428-byte MQXQH header stands before the 17 bytes of text, 445 in
  // all.
  EXPECT_NE(xmit.find("length=" + std::to_string(428 + 17) + " format='MQXMIT'"), std::string::npos) << xmit;
  EXPECT_NE(xmit.find("user='mqm'"), std::string::npos) << xmit;
  Ok({"define-local", "QM1", "EMPTY"});
  // An empty queue gives 2, where the missing queue above gave 1, so a caller can tell nothing to
  // read from a failure.
  EXPECT_EQ(Tool({"get", "QM1", "EMPTY", "--wait=50"}).exit_code, 2);

  // No define-local names DEAD.LETTERS, yet show must list it below as an empty local queue.
  Ok({"alter-qmgr", "QM1", "--ccsid=819", "--dlq=DEAD.LETTERS"});
  {
    Connected c("QM1");
    EXPECT_EQ(InqQmgrCCSID(c.h()), 819);
  }
  std::string shown = Ok({"show", "QM1"});
  EXPECT_NE(shown.find("qmgr QM1 ccsid=819 dlq=DEAD.LETTERS"), std::string::npos) << shown;
  EXPECT_NE(shown.find("queue RQ remote rname=TARGET rqmname=QM2 xmitq=XQ"), std::string::npos) << shown;
  EXPECT_NE(shown.find("queue DEAD.LETTERS local depth=0"), std::string::npos) << shown;
  EXPECT_NE(Tool({"put", "QM1", "EMPTY", "--no-such-option"}).output.find("unknown option"), std::string::npos);
}

// A bad value is refused before anything changes, with what is wrong and
// nothing else.
TEST_F(ToolTest, BadValuesAndMissingFilesAreRefusedWithTheirReason) {
  Ok({"create", "QM1"});
  // The whole output is compared, so one extra line fails a case. Q.A does not exist in any of
  // them: the put must report the unreadable file and not the unknown queue.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"define-local", "QM1", "Q.A", "--maxdepth=-1"}, "plr_mqm: --maxdepth needs a number of 0 or more\n"},
      {{"define-local", "QM1", "Q.A", "--maxmsgl=-5"}, "plr_mqm: --maxmsgl needs a number of 0 or more\n"},
      {{"define-local", "QM1", "Q.A", "--maxdepth=ten"}, "plr_mqm: --maxdepth needs a number of 0 or more\n"},
      {{"put", "QM1", "Q.A", "--file=" + dir().File("nonexistent")},
       "plr_mqm: cannot read the message file " + dir().File("nonexistent") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ChildResult r = Tool(c.args);
    // Argument 3 is the option under test in each row, which names the failing case.
    EXPECT_EQ(r.exit_code, 1) << c.args[3];
    EXPECT_EQ(r.output, c.says) << c.args[3];
  }
  // None of the refused definitions may have left a queue behind.
  EXPECT_EQ(Ok({"show", "QM1"}).find("queue Q.A"), std::string::npos);
  // Zero is the lowest value allowed, so the check must turn down -1 but not this.
  Ok({"define-local", "QM1", "Q.A", "--maxdepth=0"});
}

// A reason is shown with its name beside its number, so that it can be read
// without the product's manuals.
TEST_F(ToolTest, ReasonsAreNamedBesideTheirNumbers) {
  Ok({"create", "QM1"});
  ChildResult missing = Tool({"get", "QM1", "NO.SUCH.QUEUE"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find(": reason 2085 (MQRC_UNKNOWN_OBJECT_NAME)\n"), std::string::npos) << missing.output;
  Ok({"define-local", "QM1", "Q"});
  Ok({"put", "QM1", "Q"}, "x");
  // Success prints its reason too, after the message.
  EXPECT_NE(Ok({"get", "QM1", "Q"}).find(", reason 0 (MQRC_NONE)\n"), std::string::npos);
}

TEST_F(ToolTest, TriggeredQueueStartsItsProgramThroughTheMonitor) {
  Ok({"create", "QM.T"});
  Ok({"define-local", "QM.T", "INITQ"});
  const std::string out = dir().File("tmc2.out");
  // The environment data carries the path of the file that is read back below, and the user data
  // is text to recognise there.
  Ok({"define-local", "QM.T", "TQ", "--trigger=first", "--initq=INITQ", "--program=" + kTarget,
      "--envdata=" + out, "--userdata=by hand"});
  Ok({"put", "QM.T", "TQ"}, "wake up");
  // The put came before the monitor ran, so the trigger message is already waiting on INITQ.
  // RunProgram needs the monitor to end by itself, which --idle brings about once nothing more
  // comes.
  ChildResult monitor = RunProgram({kMonitor, "QM.T", "INITQ", "--idle=300"}, {}, {"PELORINE_MQ_ROOT=" + root()});
  EXPECT_EQ(monitor.exit_code, 0) << monitor.output;
  EXPECT_NE(monitor.output.find("started " + kTarget), std::string::npos) << monitor.output;
  std::string tmc2 = dir().Read("tmc2.out");
  // The size of an MQTMC2. ASSERT guards the reads below: the user data takes bytes 556 to 683 and
  // the queue manager name bytes 684 to 731.
  ASSERT_EQ(tmc2.size(), 732u);
  EXPECT_EQ(Text(&tmc2[556], 128), "by hand");
  EXPECT_EQ(Text(&tmc2[684], 48), "QM.T");
}

TEST_F(ToolTest, ChannelWithExitsDefinedStartedAndDeletedByHand) {
  const std::string log = dir().File("exits.log");
  // Like Tool, but with the folder that holds the mqtestexit library and the log its exits write
  // to.
  auto tool = [&](std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), kTool);
    return RunProgram(args, input,
                      {"PELORINE_MQ_ROOT=" + root(), "PELORINE_MQ_EXIT_PATH=" GUARD_BINARY_DIR "/tests/platform/mq",
                       "MQ_TEST_EXIT_LOG=" + log});
  };
  // The order matters: queue managers come before what is defined in them. ORDERS names no
  // transmission queue, so its messages go to the one called QM2, after the remote queue manager.
  // The channel has the same name at both ends.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"create", "QM1"},
           {"create", "QM2"},
           {"define-local", "QM1", "QM2", "--xmitq-usage"},
           {"define-remote", "QM1", "ORDERS", "--rname=ORDERS.IN", "--rqmname=QM2"},
           {"define-local", "QM2", "ORDERS.IN"},
           {"define-channel", "QM1", "QM1.QM2", "--type=sdr", "--conname=QM2", "--xmitq=QM2",
            "--scyexit=mqtestexit(TestSecExit)", "--scydata=SD", "--msgexit=mqtestexit(TestMsgExit)", "--msgdata=MD"},
           {"define-channel", "QM2", "QM1.QM2", "--type=rcvr", "--scyexit=mqtestexit(TestSecExit)",
            "--msgexit=mqtestexit(TestMsgExit)"},
       }) {
    ChildResult r = tool(args);
    ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.output;
  }
  // The message waits on the transmission queue QM2 until the channel is started.
  ASSERT_EQ(tool({"put", "QM1", "ORDERS", "--persistent"}, "order 1").exit_code, 0);
  ChildResult started = tool({"start-channel", "QM1", "QM1.QM2"});
  EXPECT_EQ(started.exit_code, 0) << started.output;
  EXPECT_NE(started.output.find("channel QM1.QM2 ended: 1 message(s)"), std::string::npos) << started.output;
  ChildResult got = tool({"get", "QM2", "ORDERS.IN"});
  // The sending message exit masks the body and adds "XMSG"; the receiving one checks and undoes
  // that. Readable text here means the two ends worked as a pair.
  EXPECT_EQ(got.output.substr(0, 7), "order 1");
  std::string calls = dir().Read("exits.log");
  // Exit 12 with reason 13 is a message exit called for a message; end 1 is the sender and end 3
  // the receiver.
  EXPECT_NE(calls.find("end=1 exit=12 reason=13"), std::string::npos);
  EXPECT_NE(calls.find("end=3 exit=12 reason=13"), std::string::npos);

  std::string shown = tool({"show", "QM1"}).output;
  // Exits that were not defined are still listed, with empty values.
  EXPECT_NE(shown.find("channel QM1.QM2 type=sdr conname=QM2 xmitq=QM2 scyexit=mqtestexit(TestSecExit) scydata=SD "
                       "msgexit=mqtestexit(TestMsgExit) msgdata=MD sendexit= senddata= rcvexit= rcvdata=\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(tool({"start-channel", "QM2", "QM1.QM2"}).exit_code, 1);  // a receiver is started by its partner
  EXPECT_EQ(tool({"delete-channel", "QM1", "QM1.QM2"}).exit_code, 0);
  // The same command succeeded before, so the failure comes from the deleted definition.
  EXPECT_EQ(tool({"start-channel", "QM1", "QM1.QM2"}).exit_code, 1);
}

}  // namespace
}  // namespace guard::mq::testing
