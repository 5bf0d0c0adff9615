// Triggering: trigger messages on the initiation queue, and the trigger
// monitor starting the queue's program with a well-formed MQTMC2.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/mq/names.h"
#include "tests/platform/mq/mq_fixture.h"

namespace guard::mq::testing {
namespace {

const std::string kTarget = GUARD_BINARY_DIR "/tests/platform/mq/mq_trigger_target";
const std::string kMonitor = GUARD_BINARY_DIR "/platform/mq/plr_mqtrm";

class TriggerTest : public MqTest {
 protected:
  void SetUp() override {
    MqTest::SetUp();
    CreateQmgr("QM.TRIG");
    DefineLocal("QM.TRIG", "INITQ");
  }

  void DefineTriggered(const std::string& name, MQLONG type, const std::string& env_data = "") {
    QueueDef def;
    def.name = name;
    def.trigger_type = type;
    def.initiation_queue = "INITQ";
    def.appl_id = kTarget;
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
  ASSERT_EQ(c.Put1("Q.FIRST", "again"), 0);
  EXPECT_EQ(Depth("QM.TRIG", "INITQ"), 5);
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
  std::string tmc2;
  for (int i = 0; i < 500 && tmc2.size() < 732; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out, std::ios::binary);
    tmc2.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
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

}  // namespace
}  // namespace guard::mq::testing
