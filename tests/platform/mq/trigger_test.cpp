// Triggering: trigger messages on the initiation queue, and the trigger
// monitor starting the queue's program with a well-formed MQTMC2.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/mq/names.h"
#include "platform/mq/trigger_monitor.h"
#include "tests/platform/mq/mq_fixture.h"
#include "tests/support/child_process.h"

namespace guard::mq::testing {
namespace {

using guard::testing::ChildResult;
using guard::testing::RunProgram;

const std::string kTargetDir = GUARD_BINARY_DIR "/tests/platform/mq";
const std::string kTargetName = "mq_trigger_target";
const std::string kTarget = kTargetDir + "/" + kTargetName;
const std::string kMonitor = GUARD_BINARY_DIR "/mqtools/plr_mqtrm";

// PATH with the test programs' directory in front.
std::string PathWithTargets() { return kTargetDir + ":" + std::getenv("PATH"); }

// The file a started target writes, once it is complete (the program may
// still be running when the caller looks).
std::string WrittenByTarget(const std::string& path) {
  std::string content;
  for (int i = 0; i < 500 && content.size() < 732; ++i) {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (content.size() < 732) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return content;
}

class TriggerTest : public MqTest {
 protected:
  void SetUp() override {
    MqTest::SetUp();
    CreateQmgr("QM.TRIG");
    DefineLocal("QM.TRIG", "INITQ");
  }

  void DefineTriggered(const std::string& name, MQLONG type, const std::string& env_data = "",
                       const std::string& program = kTarget) {
    QueueDef def;
    def.name = name;
    def.trigger_type = type;
    def.initiation_queue = "INITQ";
    def.appl_id = program;
    def.env_data = env_data;
    def.user_data = "user data here";
    def.trigger_data = "trigger data";
    DefineQueue("QM.TRIG", def);
  }
};

TEST_F(TriggerTest, FirstTriggersOnArrivalOnAnEmptyQueueEveryOnEachMessage) {
  DefineTriggered("Q.FIRST", MQTT_FIRST);
  DefineTriggered("Q.EVERY", MQTT_EVERY);
  Connected c("QM.TRIG");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.Put1("Q.FIRST", "m"), 0);
    ASSERT_EQ(c.Put1("Q.EVERY", "m"), 0);
  }
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 1 + 3);
  MQHOBJ q = c.Open("Q.FIRST", MQOO_INPUT_AS_Q_DEF);
  std::string body;
  MQLONG length;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Get(q, 0, 10, body, length), 0);
  c.Close(q);
  ASSERT_EQ(c.Put1("Q.FIRST", "again"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 5);
}

// A process that opens Q.FIRST and holds the handle until it is told to
// end (or is killed); it closes the handle first when `close_first`.
struct Holder {
  pid_t pid = -1;
  int release = -1;  // closing it lets the holder end
};

Holder HoldOpen(MQLONG options, bool close_first) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return {};
  pid_t pid = StartChild([&] {
    close(ready[0]);
    close(release[1]);
    Connected c("QM.TRIG");
    MQHOBJ q = c.Open("Q.FIRST", options);
    if (close_first) c.Close(q);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1) return 1;
    while (read(release[0], &byte, 1) > 0) {
    }
    return 0;
  });
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return {started ? pid : -1, release[1]};
}

TEST_F(TriggerTest, FirstHoldsOffWhileARunningProcessHasTheQueueOpenForInput) {
  DefineTriggered("Q.FIRST", MQTT_FIRST);
  const struct {
    const char* holder;
    MQLONG options;
    bool close_first;
    bool killed;
    bool triggers;
  } cases[] = {
      {"open for input in another process", MQOO_INPUT_SHARED, false, false, false},
      {"open as the queue's default in another process", MQOO_INPUT_AS_Q_DEF | MQOO_BROWSE, false, false, false},
      {"opened for input and closed again by a process that runs on", MQOO_INPUT_SHARED, true, false, true},
      {"open for browse and output only", MQOO_BROWSE | MQOO_OUTPUT, false, false, true},
      {"opened for input by a process killed without closing it", MQOO_INPUT_AS_Q_DEF, false, true, true},
  };
  for (const auto& t : cases) {
    Holder holder = HoldOpen(t.options, t.close_first);
    ASSERT_GT(holder.pid, 0) << t.holder;
    if (t.killed) {
      kill(holder.pid, SIGKILL);
      EXPECT_EQ(WaitChild(holder.pid), -1) << t.holder;
    }
    {
      Connected c("QM.TRIG");
      ASSERT_EQ(c.Put1("Q.FIRST", "m"), 0) << t.holder;
    }
    EXPECT_EQ(Depth("QM.TRIG", "INITQ"), t.triggers ? 1 : 0) << t.holder;
    close(holder.release);
    if (!t.killed) {
      EXPECT_EQ(WaitChild(holder.pid), 0) << t.holder;
    }
    Connected c("QM.TRIG");
    for (const char* queue : {"Q.FIRST", "INITQ"}) {
      MQHOBJ q = c.Open(queue, MQOO_INPUT_AS_Q_DEF);
      std::string body;
      MQLONG length;
      while (c.Get(q, MQGMO_ACCEPT_TRUNCATED_MSG, 0, body, length) != MQRC_NO_MSG_AVAILABLE) {
      }
      c.Close(q);
    }
  }
}

TEST_F(TriggerTest, FirstHoldsOffWhileThisProcessHasTheQueueOpenForInput) {
  DefineTriggered("Q.FIRST", MQTT_FIRST);
  DefineTriggered("Q.EVERY", MQTT_EVERY);
  Connected c("QM.TRIG");
  MQHOBJ first = c.Open("Q.FIRST", MQOO_INPUT_SHARED);
  MQHOBJ every = c.Open("Q.EVERY", MQOO_INPUT_SHARED);
  ASSERT_EQ(c.Put1("Q.FIRST", "served by the open handle"), 0);
  ASSERT_EQ(c.Put1("Q.EVERY", "triggers all the same"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 1);
  std::string body;
  MQLONG length;
  ASSERT_EQ(c.Get(first, 0, 100, body, length), 0);
  c.Close(first);
  c.Close(every);
  ASSERT_EQ(c.Put1("Q.FIRST", "nobody serves this one"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 2);
}

TEST_F(TriggerTest, LastInputCloseOfAFirstQueueWithMessagesLeftTriggersAgain) {
  DefineTriggered("Q.FIRST", MQTT_FIRST);
  Connected c("QM.TRIG");
  MQHOBJ server = c.Open("Q.FIRST", MQOO_INPUT_SHARED);
  MQHOBJ other = c.Open("Q.FIRST", MQOO_INPUT_SHARED);
  ASSERT_EQ(c.Put1("Q.FIRST", "arrived while the server was ending"), 0);
  c.Close(other);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 0) << "an input handle is still open";
  c.Close(server);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 1);

  MQHOBJ drain = c.Open("Q.FIRST", MQOO_INPUT_SHARED);
  std::string body;
  MQLONG length;
  ASSERT_EQ(c.Get(drain, 0, 100, body, length), 0);
  c.Close(drain);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 1) << "an empty queue closed raises nothing";
}

TEST_F(TriggerTest, APutUnderSyncpointTriggersWhenCommitted) {
  DefineTriggered("Q.FIRST", MQTT_FIRST);
  DefineTriggered("Q.EVERY", MQTT_EVERY);
  Connected c("QM.TRIG");
  for (const char* queue : {"Q.FIRST", "Q.EVERY"}) ASSERT_EQ(c.Put1(queue, "m", nullptr, MQPMO_SYNCPOINT), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 0) << "nothing to serve yet";
  ASSERT_EQ(c.EndUnitOfWork(false), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 0) << "backed out: nothing ever to serve";
  for (const char* queue : {"Q.FIRST", "Q.EVERY"}) ASSERT_EQ(c.Put1(queue, "m", nullptr, MQPMO_SYNCPOINT), 0);
  ASSERT_EQ(c.EndUnitOfWork(true), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 2);
}

// A message its program leaves on a FIRST queue (one it cannot process)
// starts the program again at most once per trigger interval, however
// often the queue is opened and closed; a message that arrives after the
// last trigger message starts it at once.
TEST_F(TriggerTest, AMessageLeftOnAFirstQueueTriggersAgainOncePerTriggerInterval) {
  DefineTriggered("Q.FIRST", MQTT_FIRST);
  Connected c("QM.TRIG");
  auto openAndClose = [&](int times) {
    for (int i = 0; i < times; ++i) {
      MQHOBJ q = c.Open("Q.FIRST", MQOO_INPUT_SHARED);
      c.Close(q);
    }
  };
  ASSERT_EQ(c.Put1("Q.FIRST", "stuck"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 1);
  openAndClose(20);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 1) << "the default interval has not passed";
  ASSERT_EQ(c.Put1("Q.FIRST", "behind it"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 1) << "a queue that holds messages already";
  openAndClose(1);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 2) << "a message came after the last trigger message";
  openAndClose(20);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 2);

  {
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::Open("QM.TRIG", store), 0);
    QmgrInfo info;
    ASSERT_EQ(store->ReadQmgr(info), 0);
    EXPECT_EQ(info.trigger_interval, kDefaultTriggerInterval);
    info.trigger_interval = 300;
    ASSERT_EQ(store->WriteQmgr(info), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  openAndClose(20);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(c.Put1("Q.FIRST", "later"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 4) << "an arrival once the interval has passed";

  MQLONG selector = MQIA_TRIGGER_INTERVAL, value = -1, cc, reason;
  MQHOBJ qmgr = MQHO_UNUSABLE_HOBJ;
  MQOD od = {MQOD_DEFAULT};
  od.ObjectType = MQOT_Q_MGR;
  MQOPEN(c.h(), &od, MQOO_INQUIRE, &qmgr, &cc, &reason);
  ASSERT_EQ(reason, 0);
  MQINQ(c.h(), qmgr, 1, &selector, 1, &value, 0, nullptr, &cc, &reason);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(value, 300);
  c.Close(qmgr);
}

TEST_F(TriggerTest, MonitorStartsTheProgramWithTheCharacterTriggerMessage) {
  const std::string out = dir().File("tmc2.out");
  DefineTriggered("SYSTEM.PELORINE.COMMANDS", MQTT_FIRST, out);
  pid_t monitor = fork();
  if (monitor == 0) {
    execl(kMonitor.c_str(), kMonitor.c_str(), "QM.TRIG", "INITQ", static_cast<char*>(nullptr));
    _exit(127);
  }
  {
    Connected c("QM.TRIG");
    ASSERT_EQ(c.Put1("SYSTEM.PELORINE.COMMANDS", "export message"), 0);
  }
  std::string tmc2 = WrittenByTarget(out);
  kill(monitor, SIGTERM);
  EXPECT_EQ(WaitChild(monitor), 0);

  ASSERT_EQ(tmc2.size(), 732u);
  EXPECT_EQ(tmc2.substr(0, 4), "TMC ");
  EXPECT_EQ(tmc2.substr(4, 4), "   2");
  EXPECT_EQ(Text(&tmc2[8], 48), "SYSTEM.PELORINE.COMMANDS");
  EXPECT_EQ(Text(&tmc2[104], 64), "trigger data");
  EXPECT_EQ(Text(&tmc2[172], 256), kTarget);
  EXPECT_EQ(Text(&tmc2[428], 128), out);
  EXPECT_EQ(Text(&tmc2[556], 128), "user data here");
  EXPECT_EQ(Text(&tmc2[684], 48), "QM.TRIG");
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "SYSTEM.PELORINE.COMMANDS"), 1);  // the program reads it, not the monitor
}

TEST_F(TriggerTest, ProgramCountsAsStartedOnlyOnceItRunsAndABareNameIsSearchedOnThePath) {
  dir().Write("not-executable", "#!/bin/sh\n", 0600);
  const std::string saved_path = std::getenv("PATH");
  setenv("PATH", PathWithTargets().c_str(), 1);
  const struct {
    std::string program;
    int error;
  } cases[] = {
      {dir().File("no-such-program"), ENOENT},
      {"no-such-program-anywhere", ENOENT},
      {dir().File("not-executable"), EACCES},
      {"", ENOENT},
      {kTargetName, 0},
  };
  for (const auto& c : cases) {
    const std::string out = dir().File("started.out");
    MQTM tm;
    std::memcpy(tm.StrucId, "TM  ", 4);
    tm.Version = MQTM_VERSION_1;
    tm.ApplType = MQAT_UNIX;
    SetField(tm.QName, "Q");
    SetField(tm.ProcessName, "");
    SetField(tm.TriggerData, "");
    SetField(tm.ApplId, c.program);
    SetField(tm.EnvData, out);
    SetField(tm.UserData, "");
    pid_t pid = -1;
    EXPECT_EQ(StartTriggeredProgram(tm, "QM.TRIG", pid), c.error) << c.program;
    if (c.error == 0) {
      EXPECT_EQ(WaitChild(pid), 0) << c.program;
      EXPECT_EQ(WrittenByTarget(out).substr(0, 4), "TMC ") << c.program;
    }
  }
  setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(TriggerTest, MonitorLogsAndCountsAProgramItCannotStart) {
  const std::string missing = dir().File("no-such-program");
  const std::string out = dir().File("tmc2.out");
  DefineTriggered("Q.MISSING", MQTT_FIRST, "", missing);
  DefineTriggered("Q.ON.PATH", MQTT_FIRST, out, kTargetName);
  {
    Connected c("QM.TRIG");
    ASSERT_EQ(c.Put1("Q.MISSING", "m"), 0);
    ASSERT_EQ(c.Put1("Q.ON.PATH", "m"), 0);
  }
  ChildResult monitor = RunProgram({kMonitor, "QM.TRIG", "INITQ", "--idle=300"}, {},
                                   {"PELORINE_MQ_ROOT=" + root(), "PATH=" + PathWithTargets()});
  EXPECT_EQ(monitor.exit_code, 0) << monitor.output;
  for (const std::string& line : {"could not start " + missing + " for queue Q.MISSING: " + std::strerror(ENOENT),
                                  "started " + kTargetName + " (pid ",
                                  std::string("1 program(s) started, 1 could not be started, 0 message(s) discarded")}) {
    EXPECT_NE(monitor.output.find(line), std::string::npos) << line << "\n" << monitor.output;
  }
  std::string tmc2 = WrittenByTarget(out);
  ASSERT_EQ(tmc2.size(), 732u);
  EXPECT_EQ(Text(&tmc2[684], 48), "QM.TRIG");
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 0);
}

}  // namespace
}  // namespace guard::mq::testing
