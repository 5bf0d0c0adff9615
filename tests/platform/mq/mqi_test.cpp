// The MQI calls on the embedded queue manager, with a second process where
// the behaviour crosses processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/mq/ccsid.h"
#include "platform/mq/connection.h"
#include "platform/mq/names.h"
#include "tests/platform/mq/mq_fixture.h"
#include "tests/support/child_process.h"

namespace guard::mq::testing {
namespace {

using guard::testing::RunInChild;

// The loop below browses to find a message and then removes it with MQGMO_MSG_UNDER_CURSOR through
// the same handle, so one open has to grant both browse and input.
constexpr MQLONG kCommandQueueOptions = 0x2009;  // input as queue default, browse, fail if quiescing
// Set in a message's Report and later read back from the raw transmission header. It differs from
// the default report of zero, so a header that lost the field would show.
constexpr MQLONG kConfirmOnArrival = 0x0100;     // a report option

// Every test here works on QM1 with the two queues made below, through connections it opens
// itself.
class MqiTest : public MqTest {
 protected:
  void SetUp() override {
    MqTest::SetUp();
    // QM1 is the first queue manager made, which makes it the default that a connect with an empty
    // name finds. Its 1208 (UTF-8) is what MQCCSI_Q_MGR stands for in the tests below, both in
    // stored descriptors and as the target of a converting get.
    CreateQmgr("QM1", 1208);
    DefineLocal("QM1", "Q.IN");
    DefineLocal("QM1", "SYSTEM.PELORINE.PROBLEMS");
  }
};

// A reader that does not know message lengths beforehand: each round browses with a zero-byte
// buffer to learn the length, then takes that message with a buffer of just that size. The bodies
// are 5, 300 and 13 bytes long, so a length left over from the previous round would be noticed.
TEST_F(MqiTest, BrowseLoopLearnsLengthsAndGetsUnderCursorAcrossProcesses) {
  const std::string bodies[] = {"first", std::string(300, 'b'), "third message"};
  auto child = RunInChild([&] {
    Connected c("QM1");
    // The exit codes tell the two failures apart in the parent: 10 for the connect, 11 for a put.
    if (c.reason() != 0) return 10;
    MQHOBJ q = c.Open("Q.IN", MQOO_OUTPUT);
    for (const auto& body : bodies) {
      if (c.Put(q, body) != 0) return 11;
    }
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;

  // Connecting waits until the child has ended, so no open connection is carried across the fork.
  Connected c("QM1");
  ASSERT_EQ(c.reason(), 0);
  MQHOBJ q = c.Open("Q.IN", kCommandQueueOptions);
  int browsed = 0;
  // Accepting truncation is what lets a zero-byte browse succeed with a warning; without it the
  // call would fail with MQRC_TRUNCATED_MSG_FAILED.
  MQLONG options = MQGMO_BROWSE_FIRST | MQGMO_ACCEPT_TRUNCATED_MSG;
  for (;;) {
    std::string body;
    MQLONG length = 0;
    MQLONG rc = c.Get(q, options, 0, body, length);
    if (rc == MQRC_NO_MSG_AVAILABLE) break;
    ASSERT_EQ(rc, MQRC_TRUNCATED_MSG_ACCEPTED);
    // Stops the test before bodies[browsed] is read past its end, should a fourth message turn up.
    ASSERT_LT(browsed, 3);
    EXPECT_EQ(length, static_cast<MQLONG>(bodies[browsed].size()));
    // A browse leaves the message on the queue and the get under the cursor removes it: in the
    // first round the depth is 3 here and 2 after the get.
    EXPECT_EQ(Depth("QM1", "Q.IN"), 3 - browsed);
    MQLONG got_length = 0;
    // The browsed length becomes the buffer size, so the body fits exactly and the result is
    // MQRC_NONE, not a truncation warning.
    ASSERT_EQ(c.Get(q, MQGMO_MSG_UNDER_CURSOR, length, body, got_length), MQRC_NONE);
    EXPECT_EQ(body, bodies[browsed]);
    EXPECT_EQ(Depth("QM1", "Q.IN"), 2 - browsed);
    ++browsed;
    // From the second round on, the browse continues from the place of the message just removed.
    options = MQGMO_BROWSE_NEXT | MQGMO_ACCEPT_TRUNCATED_MSG;
  }
  EXPECT_EQ(browsed, 3);
  std::string body;
  MQLONG length = 0;
  // The message the cursor last stood on has been taken and the final browse found no other, so a
  // get under the cursor has nothing to name and is refused with a reason of its own, not
  // MQRC_NO_MSG_AVAILABLE.
  EXPECT_EQ(c.Get(q, MQGMO_MSG_UNDER_CURSOR, 100, body, length), MQRC_NO_MSG_UNDER_CURSOR);
}

// A 100-byte message meets a 10-byte buffer twice. Whether the get accepts truncation decides if
// the message stays on the queue or is used up.
TEST_F(MqiTest, TooSmallBufferReportsNeededLengthAndKeepsMessage) {
  Connected c("QM1");
  MQHOBJ q = c.Open("Q.IN", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  const std::string message(100, 'x');
  ASSERT_EQ(c.Put(q, message), 0);
  std::string body;
  MQLONG length = 0;
  EXPECT_EQ(c.Get(q, MQGMO_NO_WAIT, 10, body, length), MQRC_TRUNCATED_MSG_FAILED);
  // The length is the whole message's, not the 10 bytes of the buffer, so a caller can come back
  // with a large enough one.
  EXPECT_EQ(length, 100);
  EXPECT_EQ(Depth("QM1", "Q.IN"), 1);
  // Accepting truncation takes the message for good: the first 10 bytes are delivered and the
  // other 90 cannot be fetched afterwards, as the last get confirms.
  EXPECT_EQ(c.Get(q, MQGMO_ACCEPT_TRUNCATED_MSG, 10, body, length), MQRC_TRUNCATED_MSG_ACCEPTED);
  EXPECT_EQ(body, message.substr(0, 10));
  EXPECT_EQ(Depth("QM1", "Q.IN"), 0);
  EXPECT_EQ(c.Get(q, MQGMO_NO_WAIT, 10, body, length), MQRC_NO_MSG_AVAILABLE);
}

// Covers both sources of the user identifier: filled in by the queue manager when the put leaves
// it open, or kept as the application set it.
TEST_F(MqiTest, PutOneToProblemQueueKeepsSetIdentity) {
  Connected c("QM1");
  MQMD plain = {MQMD_DEFAULT};
  // No context option is given, so the queue manager supplies the user identifier and writes it
  // back into the caller's descriptor, where the check below finds it non-empty.
  ASSERT_EQ(c.Put1("SYSTEM.PELORINE.PROBLEMS", "plain", &plain, MQPMO_FAIL_IF_QUIESCING), 0);
  MQMD exported = {MQMD_DEFAULT};
  SetField(exported.UserIdentifier, "mqm");
  // With these options the "mqm" set beforehand must survive the put, both in this descriptor and
  // in the stored message.
  ASSERT_EQ(c.Put1("SYSTEM.PELORINE.PROBLEMS", "export", &exported, 9216), 0);
  EXPECT_EQ(Text(exported.UserIdentifier, 12), "mqm");
  EXPECT_NE(Text(plain.UserIdentifier, 12), "");

  MQHOBJ q = c.Open("SYSTEM.PELORINE.PROBLEMS", MQOO_INPUT_AS_Q_DEF);
  // Each get has a fresh descriptor because a get fills in MsgId and CorrelId. Reused, the first
  // message's ids would become the match criteria of the second get, which would then miss
  // "export".
  MQMD first = {MQMD_DEFAULT};
  MQMD second = {MQMD_DEFAULT};
  std::string body;
  MQLONG length = 0;
  ASSERT_EQ(c.Get(q, 0, 100, body, length, &first), 0);
  EXPECT_EQ(body, "plain");
  EXPECT_EQ(Text(first.UserIdentifier, 12), Text(plain.UserIdentifier, 12));
  ASSERT_EQ(c.Get(q, 0, 100, body, length, &second), 0);
  EXPECT_EQ(body, "export");
  EXPECT_EQ(Text(second.UserIdentifier, 12), "mqm");
  EXPECT_EQ(second.CodedCharSetId, 1208);  // the queue manager's, given for MQCCSI_Q_MGR

  // Setting identity needs the matching open option.
  MQHOBJ out = c.Open("Q.IN", MQOO_OUTPUT);
  // MQPUT1 opens and puts in one call, so the puts above needed no earlier open option. This
  // handle was opened for plain output, so asking for identity context at the put comes too late.
  MQMD md = {MQMD_DEFAULT};
  EXPECT_EQ(c.Put(out, "x", &md, MQPMO_SET_IDENTITY_CONTEXT), MQRC_NOT_OPEN_FOR_SET_IDENT);
}

// Puts three messages, then picks them out of order: "b" by correlation id, "d" by message id, and
// "a" with matching turned off.
TEST_F(MqiTest, MessageIdsAreMadeUniqueAndMatchOnGet) {
  Connected c("QM1");
  MQHOBJ q = c.Open("Q.IN", MQOO_OUTPUT | MQOO_INPUT_SHARED | MQOO_BROWSE);
  MQMD a = {MQMD_DEFAULT};
  MQMD b = {MQMD_DEFAULT};
  MQMD d = {MQMD_DEFAULT};
  // Just "b" gets a correlation id; "a" and "d" keep the default one, so a filter on this value
  // has a single answer.
  std::memset(b.CorrelId, 0x42, sizeof b.CorrelId);
  ASSERT_EQ(c.Put(q, "a", &a), 0);
  ASSERT_EQ(c.Put(q, "b", &b), 0);
  ASSERT_EQ(c.Put(q, "d", &d), 0);
  // The put writes the id it made back into the caller's descriptor, so uniqueness can be checked
  // without reading the queue.
  EXPECT_NE(std::memcmp(a.MsgId, b.MsgId, 24), 0);
  EXPECT_NE(std::memcmp(b.MsgId, d.MsgId, 24), 0);

  // The message id stays at its default and does not restrict the get, so the correlation id alone
  // passes over the older "a" and finds "b".
  MQMD by_correl = {MQMD_DEFAULT};
  std::memset(by_correl.CorrelId, 0x42, sizeof by_correl.CorrelId);
  std::string body;
  MQLONG length = 0;
  ASSERT_EQ(c.Get(q, 0, 10, body, length, &by_correl), 0);
  EXPECT_EQ(body, "b");
  // The get has filled in the id of the message it delivered, replacing the default the descriptor
  // came with.
  EXPECT_EQ(std::memcmp(by_correl.MsgId, b.MsgId, 24), 0);

  MQMD by_id = {MQMD_DEFAULT};
  std::memcpy(by_id.MsgId, d.MsgId, 24);
  ASSERT_EQ(c.Get(q, 0, 10, body, length, &by_id), 0);
  EXPECT_EQ(body, "d");
  // "a" is still queued here. The descriptor asks for the id of "d", which has been taken, so the
  // get reports no message instead of falling back to another one.
  EXPECT_EQ(c.Get(q, 0, 10, body, length, &by_id), MQRC_NO_MSG_AVAILABLE);

  // A version-2 options block that matches nothing takes the next message.
  MQMD any = {MQMD_DEFAULT};
  // The id of the message already taken is put in on purpose: had it been matched, this get would
  // find nothing. MatchOptions counts from version 2 of the options block, so the version must be
  // raised along with it.
  std::memcpy(any.MsgId, d.MsgId, 24);
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Version = MQGMO_VERSION_2;
  gmo.MatchOptions = MQMO_NONE;
  char buffer[10];
  MQLONG cc, reason;
  MQGET(c.h(), q, &any, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
  EXPECT_EQ(reason, 0);
  // The buffer is not NUL-terminated by the get, so the string is built from the returned length,
  // here 1.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "a");
}

// Messages put with priorities 0, 7 and 3 are browsed as 7, 3, 0, through two handles whose
// positions must not affect each other.
TEST_F(MqiTest, PriorityOrdersDeliveryAndBrowseCursorIsPerHandle) {
  Connected c("QM1");
  MQHOBJ out = c.Open("Q.IN", MQOO_OUTPUT);
  for (auto [body, priority] : {std::pair{"low", 0}, std::pair{"high", 7}, std::pair{"mid", 3}}) {
    MQMD md = {MQMD_DEFAULT};
    md.Priority = priority;
    ASSERT_EQ(c.Put(out, body, &md), 0);
  }
  MQHOBJ one = c.Open("Q.IN", MQOO_BROWSE);
  MQHOBJ two = c.Open("Q.IN", MQOO_BROWSE);
  std::string body;
  MQLONG length = 0;
  ASSERT_EQ(c.Get(one, MQGMO_BROWSE_FIRST, 10, body, length), 0);
  EXPECT_EQ(body, "high");
  ASSERT_EQ(c.Get(one, MQGMO_BROWSE_NEXT, 10, body, length), 0);
  EXPECT_EQ(body, "mid");
  // The first handle already stands on "mid". This one has not browsed yet, so its first
  // MQGMO_BROWSE_NEXT starts at the head of the queue.
  ASSERT_EQ(c.Get(two, MQGMO_BROWSE_NEXT, 10, body, length), 0);
  EXPECT_EQ(body, "high");
  // Reading under the cursor repeats the current message without moving, which is why the next
  // browse gives "low" and skips nothing.
  ASSERT_EQ(c.Get(one, MQGMO_BROWSE_MSG_UNDER_CURSOR, 10, body, length), 0);
  EXPECT_EQ(body, "mid");
  ASSERT_EQ(c.Get(one, MQGMO_BROWSE_NEXT, 10, body, length), 0);
  EXPECT_EQ(body, "low");
  EXPECT_EQ(c.Get(one, MQGMO_BROWSE_NEXT, 10, body, length), MQRC_NO_MSG_AVAILABLE);
  // Both handles were opened for browsing alone, so a get that would remove a message is refused,
  // whatever the queue holds.
  EXPECT_EQ(c.Get(one, MQGMO_NO_WAIT, 10, body, length), MQRC_NOT_OPEN_FOR_INPUT);
}

TEST_F(MqiTest, GetWaitsForAMessageFromAnotherProcess) {
  Connected c("QM1");
  MQHOBJ q = c.Open("Q.IN", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  MQLONG length = 0;
  // With the queue empty, the 20 ms wait runs out and gives the same reason as a get that does not
  // wait.
  EXPECT_EQ(c.Get(q, MQGMO_WAIT, 10, body, length, nullptr, 20), MQRC_NO_MSG_AVAILABLE);

  // The putter execs the tool: a forked child must not reuse the SQLite state
  // of the connection this process holds open.
  dir().Write("late.txt", "late");
  const std::string tool = std::string(GUARD_BINARY_DIR) + "/mqtools/plr_mqm";
  const std::string file = "--file=" + dir().File("late.txt");
  pid_t putter = StartChild([&] {
    // The delay gives the parent time to enter its wait, so the message normally arrives during
    // the get and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    execl(tool.c_str(), tool.c_str(), "put", "QM1", "Q.IN", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, since a successful one does not return. The code then shows
    // that the tool was not started.
    return 127;
  });
  // The 10 seconds are an upper bound for a failed putter; the get is expected back as soon as the
  // message is there.
  MQLONG rc = c.Get(q, MQGMO_WAIT, 10, body, length, nullptr, 10000);
  // Collects the child and separates a failed put from a get that missed a message.
  EXPECT_EQ(WaitChild(putter), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(body, "late");
}

// Three messages are taken in the order they were put: one that can be converted, one with no
// character format, and one whose text has no counterpart in the requested character set.
TEST_F(MqiTest, ConvertChangesCharacterDataOrWarnsNotConverted) {
  Connected c("QM1");
  MQHOBJ q = c.Open("Q.IN", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  MQMD latin1 = {MQMD_DEFAULT};
  std::memcpy(latin1.Format, MQFMT_STRING, 8);
  latin1.CodedCharSetId = 819;
  ASSERT_EQ(c.Put(q, "caf\xE9", &latin1), 0);
  // Format stays at its default, which does not declare the body as text, so a converting get has
  // to leave the bytes alone.
  MQMD binary = {MQMD_DEFAULT};
  binary.CodedCharSetId = 819;
  ASSERT_EQ(c.Put(q, "\xE9\x01", &binary), 0);
  MQMD euro = {MQMD_DEFAULT};
  std::memcpy(euro.Format, MQFMT_STRING, 8);
  ASSERT_EQ(c.Put(q, "\xE2\x82\xAC", &euro), 0);  // in the queue manager's 1208

  std::string body;
  MQLONG length = 0;
  MQMD md = {MQMD_DEFAULT};  // MQCCSI_Q_MGR: convert to 1208
  ASSERT_EQ(c.Get(q, MQGMO_CONVERT, 20, body, length, &md), 0);
  // In 819 (Latin-1) the last character is the single byte E9; in UTF-8 it becomes C3 A9, so the
  // four-byte message is delivered as five bytes and the descriptor now says 1208.
  EXPECT_EQ(body, "caf\xC3\xA9");
  EXPECT_EQ(md.CodedCharSetId, 1208);

  MQMD md2 = {MQMD_DEFAULT};
  EXPECT_EQ(c.Get(q, MQGMO_CONVERT, 20, body, length, &md2), MQRC_NOT_CONVERTED);
  EXPECT_EQ(body, "\xE9\x01");
  // The descriptor keeps describing the bytes actually delivered: they were not converted, so it
  // says 819 and not the 1208 that was asked for.
  EXPECT_EQ(md2.CodedCharSetId, 819);

  MQMD md3 = {MQMD_DEFAULT};
  md3.CodedCharSetId = 819;
  // The euro sign does not exist in Latin-1, so the three UTF-8 bytes come back as they were put,
  // with a warning.
  EXPECT_EQ(c.Get(q, MQGMO_CONVERT, 20, body, length, &md3), MQRC_NOT_CONVERTED);
  EXPECT_EQ(body, "\xE2\x82\xAC");
  EXPECT_EQ(Depth("QM1", "Q.IN"), 0);  // a warning still delivers the message
}

TEST_F(MqiTest, CcsidInquiryAndBadHandles) {
  Connected c("QM1");
  EXPECT_EQ(InqQmgrCCSID(c.h()), 1208);
  // The inquiry has one return value for both outcomes: a positive CCSID, or the reason code
  // negated when the handle is unknown.
  EXPECT_EQ(InqQmgrCCSID(c.h() + 1000), -MQRC_HCONN_ERROR);

  MQLONG cc, reason;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQOD od = {MQOD_DEFAULT};
  SetField(od.ObjectName, "Q.IN");
  MQOPEN(c.h() + 1000, &od, MQOO_OUTPUT, &hobj, &cc, &reason);
  EXPECT_EQ(cc, MQCC_FAILED);
  EXPECT_EQ(reason, MQRC_HCONN_ERROR);
  MQHOBJ q = c.Open("Q.IN", MQOO_INQUIRE);
  // A character selector stands between two integer ones to show that results are packed by kind:
  // the type is the third selector but lands in ints[1], and the name goes to the character
  // buffer.
  MQLONG selectors[] = {MQIA_CURRENT_Q_DEPTH, MQCA_Q_NAME, MQIA_Q_TYPE};
  MQLONG ints[2] = {-1, -1};
  char chars[48];
  MQINQ(c.h(), q, 3, selectors, 2, ints, sizeof chars, chars, &cc, &reason);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(ints[0], 0);
  EXPECT_EQ(ints[1], MQQT_LOCAL);
  EXPECT_EQ(Text(chars, 48), "Q.IN");
  // No room is offered for the one integer asked for. That is a warning, not a failure, because
  // the call itself was valid.
  MQINQ(c.h(), q, 1, selectors, 0, ints, 0, nullptr, &cc, &reason);
  EXPECT_EQ(cc, MQCC_WARNING);
  EXPECT_EQ(reason, MQRC_INT_ATTR_COUNT_TOO_SMALL);
  MQLONG bogus = 1999;
  MQINQ(c.h(), q, 1, &bogus, 1, ints, 0, nullptr, &cc, &reason);
  EXPECT_EQ(reason, MQRC_SELECTOR_NOT_FOR_TYPE);
  // The connection is good and the object handle is not, so the reason must name the object and
  // not the connection.
  MQINQ(c.h(), q + 50, 1, selectors, 1, ints, 0, nullptr, &cc, &reason);
  EXPECT_EQ(reason, MQRC_HOBJ_ERROR);

  // Holds the handle value beyond the life of the second connection object, so the inquiry after
  // the block can tell whether that object's end closed the shared connection.
  MQHCONN gone = MQHC_UNUSABLE_HCONN;
  {
    Connected other("QM1");  // same thread: the same connection
    EXPECT_EQ(other.reason(), MQRC_ALREADY_CONNECTED);
    EXPECT_EQ(other.h(), c.h());
    gone = other.h();
  }
  EXPECT_EQ(InqQmgrCCSID(gone), 1208);  // a 2002 connection was not ended
}

// What a connection gets and puts under syncpoint is its own until it
// commits: held out of everyone's sight, then final, or undone on backout
// (a message got is back in its place, counted; a message put is gone).
TEST_F(MqiTest, SyncpointGetsAndPutsWaitForCommitOrBackout) {
  Connected c("QM1");
  MQHOBJ q = c.Open("Q.IN", MQOO_OUTPUT | MQOO_INPUT_SHARED);
  ASSERT_EQ(c.Put(q, "first"), 0);
  std::string body;
  MQLONG length = 0;
  MQMD md = {MQMD_DEFAULT};
  // This get opens the unit of work that the two puts below join, one through an open handle and
  // one through MQPUT1.
  ASSERT_EQ(c.Get(q, MQGMO_SYNCPOINT, 100, body, length, &md), 0);
  EXPECT_EQ(body, "first");
  EXPECT_EQ(md.BackoutCount, 0);
  ASSERT_EQ(c.Put(q, "second", nullptr, MQPMO_SYNCPOINT), 0);
  ASSERT_EQ(c.Put1("Q.IN", "third", nullptr, MQPMO_SYNCPOINT), 0);
  EXPECT_TRUE(Bodies("QM1", "Q.IN").empty());
  // Even the connection that put "second" and "third" cannot get them before its own commit.
  EXPECT_EQ(c.Get(q, MQGMO_NO_WAIT, 100, body, length), MQRC_NO_MSG_AVAILABLE);

  // False backs out and true commits. The backout returns "first" to the queue and drops both
  // puts, so the depth goes back to 1.
  ASSERT_EQ(c.EndUnitOfWork(false), 0);
  EXPECT_EQ(Bodies("QM1", "Q.IN"), std::vector<std::string>{"first"});
  EXPECT_EQ(Depth("QM1", "Q.IN"), 1);
  // The descriptor still carries the ids from the earlier get, so this asks for that same message.
  // It is found again with its backout count raised from 0 to 1.
  ASSERT_EQ(c.Get(q, MQGMO_SYNCPOINT, 100, body, length, &md), 0);
  EXPECT_EQ(md.BackoutCount, 1);
  ASSERT_EQ(c.Put(q, "fourth", nullptr, MQPMO_SYNCPOINT), 0);
  // One commit settles both halves: "first" is gone for good and "fourth" becomes visible.
  ASSERT_EQ(c.EndUnitOfWork(true), 0);
  EXPECT_EQ(Bodies("QM1", "Q.IN"), std::vector<std::string>{"fourth"});
  EXPECT_EQ(Depth("QM1", "Q.IN"), 1);
  EXPECT_EQ(c.EndUnitOfWork(true), 0) << "an empty unit of work";

  // Only a persistent message joins the unit of work when the get asks
  // for that; the other is taken at once.
  MQMD persistent = {MQMD_DEFAULT};
  persistent.Persistence = MQPER_PERSISTENT;
  // Takes "fourth" outside a unit of work, so the next part starts from an empty queue.
  ASSERT_EQ(c.Get(q, MQGMO_NO_WAIT, 100, body, length), 0);
  ASSERT_EQ(c.Put(q, "persistent", &persistent), 0);
  ASSERT_EQ(c.Put(q, "not persistent"), 0);
  ASSERT_EQ(c.Get(q, MQGMO_SYNCPOINT_IF_PERSISTENT, 100, body, length), 0);
  ASSERT_EQ(c.Get(q, MQGMO_SYNCPOINT_IF_PERSISTENT, 100, body, length), 0);
  // The backout brings back the persistent message alone, since the other was never part of the
  // unit of work.
  ASSERT_EQ(c.EndUnitOfWork(false), 0);
  EXPECT_EQ(Bodies("QM1", "Q.IN"), std::vector<std::string>{"persistent"});

  // Contradicting choices, and a browse under syncpoint, are refused.
  MQHOBJ browse = c.Open("Q.IN", MQOO_BROWSE);
  for (MQLONG options : {MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT, MQGMO_SYNCPOINT | MQGMO_SYNCPOINT_IF_PERSISTENT,
                         MQGMO_BROWSE_FIRST | MQGMO_SYNCPOINT}) {
    // The browse option goes to the browse handle and the rest to the input handle. The refusal
    // then comes from the combination of options and not from a handle opened for the wrong
    // purpose.
    EXPECT_EQ(c.Get((options & MQGMO_BROWSE_FIRST) != 0 ? browse : q, options, 100, body, length),
              MQRC_OPTIONS_ERROR)
        << options;
  }
  EXPECT_EQ(c.Put(q, "x", nullptr, MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT), MQRC_OPTIONS_ERROR);
  // The refused calls neither took nor added a message.
  EXPECT_EQ(Bodies("QM1", "Q.IN"), std::vector<std::string>{"persistent"});
}

// As MQ does: a disconnect commits, a process that ends without one backs
// out.
TEST_F(MqiTest, DisconnectCommitsAndAnEndWithoutItBacksOut) {
  {
    Connected c("QM1");
    ASSERT_EQ(c.Put1("Q.IN", "to take"), 0);
  }
  // Starts a child that takes the waiting message and puts another, both under syncpoint, and then
  // ends with or without MQDISC. The parent compares what each kind of ending leaves behind.
  auto work = [](bool disconnect) {
    return StartChild([disconnect] {
      // Plain MQI calls leave it to the flag alone whether a disconnect happens.
      MQHCONN h = MQHC_UNUSABLE_HCONN;
      MQLONG cc, reason;
      MQCONN("QM1", &h, &cc, &reason);
      MQOD od = {MQOD_DEFAULT};
      SetField(od.ObjectName, "Q.IN");
      MQHOBJ q = MQHO_UNUSABLE_HOBJ;
      MQOPEN(h, &od, MQOO_INPUT_SHARED | MQOO_OUTPUT, &q, &cc, &reason);
      MQMD md = {MQMD_DEFAULT};
      MQGMO gmo = {MQGMO_DEFAULT};
      gmo.Options = MQGMO_SYNCPOINT;
      char buffer[100];
      MQLONG length = 0;
      MQGET(h, q, &md, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
      if (reason != 0) return 10;
      MQMD put = {MQMD_DEFAULT};
      MQPMO pmo = {MQPMO_DEFAULT};
      pmo.Options = MQPMO_SYNCPOINT;
      char text[] = "put by the child";
      // The length leaves out the terminating NUL, so the stored body is the 16 characters the
      // parent compares.
      MQPUT(h, q, &put, &pmo, sizeof text - 1, text, &cc, &reason);
      if (reason != 0) return 11;
      if (disconnect) MQDISC(&h, &cc, &reason);
      // Without a disconnect, reason is still the successful put's, so both ways of ending give
      // exit code 0.
      return reason == 0 ? 0 : 12;
    });
  };
  ASSERT_EQ(WaitChild(work(false)), 0);
  const std::vector<Message> kept = Messages("QM1", "Q.IN");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::string(kept[0].body.begin(), kept[0].body.end()), "to take");
  // The get was undone, which counts as one backout, and the child's put left no trace.
  EXPECT_EQ(kept[0].md.BackoutCount, 1);

  // The second child takes the same message, restored by the first round, and this time its
  // disconnect commits both the get and the put.
  ASSERT_EQ(WaitChild(work(true)), 0);
  EXPECT_EQ(Bodies("QM1", "Q.IN"), std::vector<std::string>{"put by the child"});
  EXPECT_EQ(Depth("QM1", "Q.IN"), 1);
}

TEST_F(MqiTest, PutInhibitedQueueRefusesPuts) {
  QueueDef def;
  def.name = "Q.CLOSED";
  def.inhibit_put = MQQA_PUT_INHIBITED;
  DefineQueue("QM1", def);
  Connected c("QM1");
  EXPECT_EQ(c.Put1("Q.CLOSED", "refused"), MQRC_PUT_INHIBITED);
  MQHOBJ q = c.Open("Q.CLOSED", MQOO_OUTPUT | MQOO_INQUIRE);
  // The open itself is allowed; inhibition is checked when the message is put, and syncpoint does
  // not postpone the refusal until commit.
  EXPECT_EQ(c.Put(q, "refused", nullptr, MQPMO_SYNCPOINT), MQRC_PUT_INHIBITED);
  // The value starts at -1 so that an inquiry that wrote nothing cannot pass for an answer.
  MQLONG selector = MQIA_INHIBIT_PUT, value = -1, cc, reason;
  MQINQ(c.h(), q, 1, &selector, 1, &value, 0, nullptr, &cc, &reason);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(value, MQQA_PUT_INHIBITED);
  EXPECT_EQ(Depth("QM1", "Q.CLOSED"), 0);
}

TEST_F(MqiTest, ConnectionRulesPerThreadAndInsideTheChannelAgent) {
  // A character set other than QM1's lets the inquiries below tell which of the two queue managers
  // a handle leads to.
  CreateQmgr("QM2", 819);
  MQLONG cc, reason;
  // A connection belongs to the thread that made it, so each rule is tried on a thread of its own
  // and the main thread stays unconnected until the end. Joining at once runs them one after the
  // other.
  std::thread([] {
    Connected first("QM1");
    ASSERT_EQ(first.reason(), 0);
    MQHCONN h;
    MQLONG cc2, reason2;
    MQCONN("QM2", &h, &cc2, &reason2);
    EXPECT_EQ(reason2, MQRC_ANOTHER_Q_MGR_CONNECTED);
    MQCONN("", &h, &cc2, &reason2);  // the default queue manager is the first made: QM1
    EXPECT_EQ(cc2, MQCC_WARNING);
    EXPECT_EQ(reason2, MQRC_ALREADY_CONNECTED);
  }).join();

  std::thread([&] {
    MQHCONN agent = MQHC_UNUSABLE_HCONN;
    ASSERT_EQ(ConnectForAgent("QM2", agent), 0);
    char blanks[MQ_Q_MGR_NAME_LENGTH];
    // A blank name would otherwise mean the default, QM1. On a thread where the channel agent is
    // connected it leads to the agent's queue manager instead, as the same handle and the 819
    // below show.
    std::memset(blanks, ' ', sizeof blanks);
    MQHCONN exit_conn = MQHC_UNUSABLE_HCONN;
    MQCONN(blanks, &exit_conn, &cc, &reason);  // what an exit does to find its queue manager
    EXPECT_EQ(cc, MQCC_WARNING);
    EXPECT_EQ(reason, MQRC_ALREADY_CONNECTED);
    EXPECT_EQ(exit_conn, agent);
    EXPECT_EQ(InqQmgrCCSID(exit_conn), 819);
    // Code running inside the agent may not end the connection it was lent: the disconnect fails
    // and the agent's handle goes on working until DisconnectAgent.
    MQDISC(&exit_conn, &cc, &reason);
    EXPECT_EQ(cc, MQCC_FAILED);
    EXPECT_EQ(InqQmgrCCSID(agent), 819);
    DisconnectAgent(agent);
    EXPECT_EQ(InqQmgrCCSID(agent), -MQRC_HCONN_ERROR);
  }).join();

  MQHCONN h;
  MQCONN("NO.SUCH.QM", &h, &cc, &reason);
  EXPECT_EQ(reason, MQRC_Q_MGR_NAME_ERROR);
  EXPECT_EQ(h, MQHC_UNUSABLE_HCONN);
  Connected c("QM1");
  // Works on a copy, because MQDISC overwrites the handle it is given with an unusable value. The
  // second call therefore gets no valid handle.
  MQHCONN twice = c.h();
  MQDISC(&twice, &cc, &reason);
  EXPECT_EQ(reason, 0);
  MQDISC(&twice, &cc, &reason);
  EXPECT_EQ(reason, MQRC_HCONN_ERROR);
}

TEST_F(MqiTest, OpenRefusesWhatCannotBeResolved) {
  Connected c("QM1");
  MQOD od = {MQOD_DEFAULT};
  MQHOBJ h;
  MQLONG cc, reason;
  struct Case {
    const char* name;
    const char* qmgr;
    MQLONG options;
    MQLONG reason;
  };
  // The rows cover a missing queue, a queue manager with no route to it, input from a remote queue
  // (gets work on local queues), no access option at all, two exclusive ones, and a name with a
  // blank in it.
  const Case cases[] = {
      {"NO.SUCH.QUEUE", "", MQOO_OUTPUT, MQRC_UNKNOWN_OBJECT_NAME},
      {"Q.IN", "OTHER.QM", MQOO_OUTPUT, MQRC_UNKNOWN_REMOTE_Q_MGR},
      {"Q.IN", "OTHER.QM", MQOO_INPUT_SHARED, MQRC_OPTION_NOT_VALID_FOR_TYPE},
      {"Q.IN", "", 0, MQRC_OPTIONS_ERROR},
      {"Q.IN", "", MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE, MQRC_OPTIONS_ERROR},
      {"bad name", "", MQOO_OUTPUT, MQRC_OBJECT_NAME_ERROR},
  };
  for (const auto& t : cases) {
    // One descriptor serves all rows. SetField pads the whole field with blanks, so nothing of a
    // longer name from an earlier row remains.
    SetField(od.ObjectName, t.name);
    SetField(od.ObjectQMgrName, t.qmgr);
    MQOPEN(c.h(), &od, t.options, &h, &cc, &reason);
    EXPECT_EQ(reason, t.reason) << t.name << " at " << t.qmgr;
    // The handle has no initial value, so the failed open itself must have set it.
    EXPECT_EQ(h, MQHO_UNUSABLE_HOBJ);
  }
  MQHOBJ q = c.Open("Q.IN", MQOO_INPUT_SHARED);
  EXPECT_EQ(c.Put(q, "x"), MQRC_NOT_OPEN_FOR_OUTPUT);
  // The descriptor still holds "bad name" from the last row. Getting MQRC_OD_ERROR and not the
  // name error shows that the structure id is checked first.
  std::memcpy(od.StrucId, "XX  ", 4);
  MQOPEN(c.h(), &od, MQOO_OUTPUT, &h, &cc, &reason);
  EXPECT_EQ(reason, MQRC_OD_ERROR);
}

TEST_F(MqiTest, MessageForAnotherQueueManagerGoesToTheTransmissionQueueWithAHeader) {
  // The transmission queue bears the name of the queue manager it leads to; that is how a message
  // addressed to QM2 finds it.
  DefineLocal("QM1", "QM2", MQUS_TRANSMISSION);
  Connected c("QM1");
  MQMD md = {MQMD_DEFAULT};
  std::memcpy(md.Format, MQFMT_STRING, 8);
  md.Persistence = MQPER_PERSISTENT;
  md.Priority = 4;
  md.Report = kConfirmOnArrival;
  md.Encoding = MQENC_INTEGER_NORMAL;  // the application's data, not the header
  SetField(md.ReplyToQ, "REPLIES");
  // The last argument names the target queue manager. TARGET is not defined on QM1, and it need
  // not be: the name is only carried along for the other side.
  ASSERT_EQ(c.Put1("TARGET", "for QM2", &md, MQPMO_NONE, "QM2"), 0);

  MQHOBJ xmitq = c.Open("QM2", MQOO_INPUT_AS_Q_DEF);
  MQMD outer = {MQMD_DEFAULT};
  std::string body;
  MQLONG length = 0;
  ASSERT_EQ(c.Get(xmitq, 0, 1000, body, length, &outer), 0);
  // The outer descriptor describes the stored message, which begins with a header written by this
  // queue manager, so it has the header's format, encoding and character set and not the
  // application's.
  EXPECT_EQ(Text(outer.Format, 8), "MQXMIT");
  EXPECT_EQ(outer.Encoding, MQENC_NATIVE);
  EXPECT_EQ(outer.CodedCharSetId, 1208);
  // The header is 104 bytes of id, version and two 48-byte names, followed by a 324-byte version-1
  // descriptor: 428 in all, with the 7 bytes of "for QM2" behind it.
  ASSERT_EQ(body.size(), 428u + 7);
  EXPECT_EQ(body.substr(0, 4), "XQH ");
  EXPECT_EQ(Text(&body[8], 48), "TARGET");
  EXPECT_EQ(Text(&body[56], 48), "QM2");
  MQLONG report = 0, encoding = 0;  // read in place, as a channel exit does
  // Offsets into the embedded descriptor count from 104: Report is at 8, giving 112, and Encoding
  // at 24, giving 128. Copying the bytes avoids reading a number through a possibly unaligned
  // pointer.
  std::memcpy(&report, &body[112], sizeof report);
  std::memcpy(&encoding, &body[128], sizeof encoding);
  EXPECT_EQ(report, kConfirmOnArrival);
  EXPECT_EQ(encoding, MQENC_INTEGER_NORMAL);
  EXPECT_EQ(Text(&body[136], 8), "MQSTR");
  // The id made during the put is the same in the caller's descriptor and in the header, so the
  // sender can recognise replies or reports.
  EXPECT_EQ(body.substr(104 + 48, 24), std::string(reinterpret_cast<char*>(md.MsgId), 24));
  EXPECT_EQ(Text(&body[300], 12), Text(md.UserIdentifier, 12));
  EXPECT_EQ(body.substr(428), "for QM2");
}

}  // namespace
}  // namespace guard::mq::testing
