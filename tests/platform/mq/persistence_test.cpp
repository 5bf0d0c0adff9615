// Persistence and safety of the store across processes: a killed putter,
// and many putters and getters at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mq/names.h"
#include "tests/platform/mq/mq_fixture.h"

namespace guard::mq::testing {
namespace {

// Q.WORK is the meeting point of the processes in these tests. Each one connects or opens the
// store for itself, since an open SQLite connection must not be used across a fork.
class PersistenceTest : public MqTest {
 protected:
  void SetUp() override {
    MqTest::SetUp();
    CreateQmgr("QM1");
    DefineLocal("QM1", "Q.WORK");
  }

  // Gets the first message of Q.WORK on a connection of its own; the reason.
  static MQLONG TakeFirst(std::string& body, MQMD& md) {
    Connected c("QM1");
    MQHOBJ q = c.Open("Q.WORK", MQOO_INPUT_AS_Q_DEF);
    MQLONG length = 0;
    // The get is outside any unit of work, so the message is gone as soon as this returns and the
    // end of the connection has nothing left to settle.
    return c.Get(q, 0, 100, body, length, &md);
  }
};

TEST_F(PersistenceTest, MessageOfAKilledPutterIsThereAfterRestart) {
  // The pipe orders the two processes: the child writes its byte after the put has returned, so
  // the kill cannot come before the message is stored.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t putter = StartChild([&] {
    close(ready[0]);
    Connected c("QM1");
    MQMD md = {MQMD_DEFAULT};
    md.Persistence = MQPER_PERSISTENT;
    std::memcpy(md.Format, MQFMT_STRING, 8);
    SetField(md.ReplyToQ, "REPLY.Q");
    if (c.Put1("Q.WORK", "survives the kill", &md) != 0) return 1;
    char done = 'x';
    if (write(ready[1], &done, 1) != 1) return 2;
    for (;;) pause();  // killed here, with the connection still open
  });
  // With the parent's write end closed, a child that fails early leaves the pipe without writers.
  // The read below then returns 0 and the test fails instead of hanging.
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so no destructor, disconnect or other clean-up runs in the putter.
  kill(putter, SIGKILL);
  // The helper gives -1 for a child that did not exit by itself, which confirms it was still alive
  // when the signal came.
  EXPECT_EQ(WaitChild(putter), -1);

  MQMD md = {MQMD_DEFAULT};
  std::string body;
  ASSERT_EQ(TakeFirst(body, md), 0);
  EXPECT_EQ(body, "survives the kill");
  EXPECT_EQ(md.Persistence, MQPER_PERSISTENT);
  EXPECT_EQ(Text(md.Format, 8), "MQSTR");
  EXPECT_EQ(Text(md.ReplyToQ, 48), "REPLY.Q");
}

// A server-connection end holds the message a client's get took until the
// client confirms it. Held, no one else sees it; settled, it is gone or back
// in its place; and when the holding process dies first, it comes back,
// counted as backed out.
TEST_F(PersistenceTest, HeldMessageIsHiddenUntilSettledAndComesBackWhenItsHolderDies) {
  {
    Connected c("QM1");
    for (const char* body : {"first", "second", "third"}) ASSERT_EQ(c.Put1("Q.WORK", body), 0);
  }
  // Takes the first message but answers kHold, so the store hides it without deleting it. The id
  // returned is what ReleaseHeld needs later to settle that one message.
  auto hold = [](std::unique_ptr<Store>& store, int64_t& id) {
    Message taken;
    return store->Get("Q.WORK", std::nullopt, Match{}, [&](Message& m) { taken = m; return Take::kHold; }, &id);
  };
  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open("QM1", store), 0);
  int64_t first = 0, second = 0;
  ASSERT_EQ(hold(store, first), 0);
  EXPECT_EQ(Bodies("QM1", "Q.WORK"), (std::vector<std::string>{"second", "third"}));
  // False gives the message back, and it must return to its old place ahead of "second" and not to
  // the end of the queue.
  ASSERT_EQ(store->ReleaseHeld(first, false), 0);
  EXPECT_EQ(Bodies("QM1", "Q.WORK"), (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_EQ(hold(store, first), 0);
  // True settles the message as delivered, so the next hold finds "second".
  ASSERT_EQ(store->ReleaseHeld(first, true), 0);
  ASSERT_EQ(hold(store, second), 0);
  EXPECT_EQ(Bodies("QM1", "Q.WORK"), std::vector<std::string>{"third"});

  // The child opens a store of its own instead of using the parent's, which was open at the fork.
  pid_t holder = StartChild([&] {
    std::unique_ptr<Store> own;
    int64_t id = 0;
    if (Store::Open("QM1", own) != 0 || hold(own, id) != 0) return 1;
    // _exit skips destructors, so the store object gets no chance to give the message back in an
    // orderly way.
    _exit(0);  // ends holding "third"
  });
  ASSERT_EQ(WaitChild(holder), 0);
  MQMD md = {MQMD_DEFAULT};
  std::string body;
  ASSERT_EQ(TakeFirst(body, md), 0);
  EXPECT_EQ(body, "third");
  // Coming back after the holder's death counts as one backout, as for a unit of work that ended
  // without a commit.
  EXPECT_EQ(md.BackoutCount, 1);
  EXPECT_EQ(TakeFirst(body, md), MQRC_NO_MSG_AVAILABLE) << "second is still held here";
}

TEST_F(PersistenceTest, StoreMadeBeforeInputHandlesWereRecordedGetsTheirTableWhenOpened) {
  QueueDef def;
  def.name = "Q.TRIGGERED";
  // With this type, a message arriving on the empty queue puts a trigger message on Q.WORK, unless
  // some program already has the queue open for input.
  def.trigger_type = MQTT_FIRST;
  def.initiation_queue = "Q.WORK";
  def.appl_id = "program";
  DefineQueue("QM1", def);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root() + "/QM1/qmgr.db").c_str(), &db), SQLITE_OK);
  // Going to the database file directly gives the store the shape it had before input handles were
  // recorded.
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE openers", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  Connected c("QM1");
  ASSERT_EQ(c.reason(), 0);
  // The open handle must be recorded in the table remade on opening. If it were not, the put below
  // would look unattended and Q.WORK would have a depth of 1.
  MQHOBJ q = c.Open("Q.TRIGGERED", MQOO_INPUT_SHARED);
  ASSERT_EQ(c.Put1("Q.TRIGGERED", "served by the open handle"), 0);
  EXPECT_EQ(Depth("QM1", "Q.WORK"), 0);
  c.Close(q);
}

// A store made by an earlier version keeps what it holds and gains what
// came later: trigger intervals, put inhibition, units of work, and the
// channels' heartbeat intervals and sequence numbers, with their defaults.
TEST_F(PersistenceTest, StoreMadeByAnEarlierVersionGetsLaterColumnsAndTablesWhenOpened) {
  // The channel is defined before the columns are dropped, so the later open has existing rows to
  // fill with defaults, not just empty tables to extend.
  ChannelDef channel;
  channel.name = "TO.QM2";
  channel.type = MQCHT_RECEIVER;
  DefineChannel("QM1", channel);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root() + "/QM1/qmgr.db").c_str(), &db), SQLITE_OK);
  for (const char* sql : {"ALTER TABLE qmgr DROP COLUMN trigger_interval", "ALTER TABLE queues DROP COLUMN inhibit_put",
                          "DROP TABLE pending_puts", "DROP TABLE triggers", "DROP TABLE channel_sequences",
                          "ALTER TABLE channels DROP COLUMN heartbeat_interval"}) {
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3_close(db);

  std::unique_ptr<Store> store;
  // Opening is the step that brings the file up to date; everything below relies on it having
  // finished.
  ASSERT_EQ(Store::Open("QM1", store), 0);
  QmgrInfo info;
  ASSERT_EQ(store->ReadQmgr(info), 0);
  EXPECT_EQ(info.trigger_interval, kDefaultTriggerInterval);
  QueueDef def;
  ASSERT_EQ(store->FindQueue("Q.WORK", def), 0);
  EXPECT_EQ(def.inhibit_put, MQQA_PUT_ALLOWED);
  Connected c("QM1");
  // A put under syncpoint and its commit exercise the units-of-work tables that were dropped,
  // beyond checking that they exist.
  ASSERT_EQ(c.Put1("Q.WORK", "under syncpoint", nullptr, MQPMO_SYNCPOINT), 0);
  ASSERT_EQ(c.EndUnitOfWork(true), 0);
  EXPECT_EQ(Bodies("QM1", "Q.WORK"), std::vector<std::string>{"under syncpoint"});

  ChannelDef found;
  ASSERT_EQ(store->FindChannel("TO.QM2", found), 0);
  EXPECT_EQ(found.heartbeat_interval, 300);
  // Starts from non-zero numbers, so reading 0 proves that the call wrote its result for a channel
  // with no record yet.
  ChannelSequence sequence{5, 5};
  ASSERT_EQ(store->ReadChannelSequence("TO.QM2", sequence), 0);
  EXPECT_EQ(sequence.number, 0u);
  // The message id matches nothing on purpose: the channel's sequence has to be stored even if
  // there is no message left to remove.
  ASSERT_EQ(store->CommitSent("TO.QM2", {1, 42}, "NO.SUCH.MESSAGE", false), 0);
  ASSERT_EQ(store->ReadChannelSequence("TO.QM2", sequence), 0);
  EXPECT_EQ(sequence.number, 1u);
  EXPECT_EQ(sequence.transfer, 42);
}

// Four putters send 150 messages each, 600 in all, while three getters compete for them. Every
// name is unique, so both a loss and a double delivery can be seen in the collected lists.
TEST_F(PersistenceTest, ConcurrentPuttersAndGettersLoseAndDuplicateNothing) {
  constexpr int kPutters = 4;
  constexpr int kGetters = 3;
  constexpr int kPerPutter = 150;
  std::vector<pid_t> getters;
  for (int g = 0; g < kGetters; ++g) {
    getters.push_back(StartChild([&, g] {
      Connected c("QM1");
      MQHOBJ q = c.Open("Q.WORK", MQOO_INPUT_SHARED);
      // The getters share no memory with the parent, so each leaves its results in its own file,
      // complete once the process has ended.
      std::ofstream out(dir().File("got." + std::to_string(g)));
      for (;;) {
        std::string body;
        MQLONG length = 0;
        // The wait is long enough to outlast pauses between messages. Running into it means an
        // error, since the normal end is a STOP message.
        MQLONG rc = c.Get(q, MQGMO_WAIT, 64, body, length, nullptr, 30000);
        if (rc != 0) return 1;
        if (body == "STOP") return 0;
        out << body << "\n";
      }
    }));
  }
  std::vector<pid_t> putters;
  for (int p = 0; p < kPutters; ++p) {
    putters.push_back(StartChild([p] {
      Connected c("QM1");
      MQHOBJ q = c.Open("Q.WORK", MQOO_OUTPUT);
      for (int i = 0; i < kPerPutter; ++i) {
        MQMD md = {MQMD_DEFAULT};
        // Alternating persistence puts both kinds under the same contention, 75 of each per
        // putter.
        md.Persistence = (i % 2 == 0) ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        if (c.Put(q, "p" + std::to_string(p) + "-" + std::to_string(i), &md) != 0) return 1;
      }
      return 0;
    }));
  }
  // The putters must be finished before any STOP is queued, or a getter could leave while work was
  // still arriving.
  for (pid_t pid : putters) EXPECT_EQ(WaitChild(pid), 0);
  {
    Connected c("QM1");
    MQHOBJ q = c.Open("Q.WORK", MQOO_OUTPUT);
    MQMD md = {MQMD_DEFAULT};
    md.Priority = 0;  // behind every message already queued
    // One STOP for each getter, because a getter takes a single one and then ends.
    for (int g = 0; g < kGetters; ++g) ASSERT_EQ(c.Put(q, "STOP", &md), 0);
  }
  for (pid_t pid : getters) EXPECT_EQ(WaitChild(pid), 0);

  std::vector<std::string> got;
  for (int g = 0; g < kGetters; ++g) {
    std::ifstream in(dir().File("got." + std::to_string(g)));
    for (std::string line; std::getline(in, line);) got.push_back(line);
  }
  std::vector<std::string> expected;
  for (int p = 0; p < kPutters; ++p) {
    for (int i = 0; i < kPerPutter; ++i) expected.push_back("p" + std::to_string(p) + "-" + std::to_string(i));
  }
  // Which getter received what, and when, differs from run to run, so the lists are compared
  // sorted. The sizes are checked first to show how many messages are missing or extra.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "lost or duplicated messages";
  EXPECT_EQ(Depth("QM1", "Q.WORK"), 0);
}

}  // namespace
}  // namespace guard::mq::testing
