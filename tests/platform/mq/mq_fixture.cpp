#include "tests/platform/mq/mq_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/mq/names.h"

namespace guard::mq::testing {

void MqTest::SetUp() { setenv("PELORINE_MQ_ROOT", dir_.path().c_str(), 1); }

void MqTest::TearDown() { unsetenv("PELORINE_MQ_ROOT"); }

void MqTest::CreateQmgr(const std::string& name, MQLONG ccsid) { ASSERT_EQ(Store::Create(name, ccsid), 0); }

void MqTest::DefineLocal(const std::string& qmgr, const std::string& queue, MQLONG usage) {
  QueueDef def;
  def.name = queue;
  def.usage = usage;
  DefineQueue(qmgr, def);
}

void MqTest::DefineQueue(const std::string& qmgr, const QueueDef& def) {
  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open(qmgr, store), 0);
  ASSERT_EQ(store->DefineQueue(def, false), 0) << def.name;
}

void MqTest::DefineChannel(const std::string& qmgr, const ChannelDef& def) {
  std::unique_ptr<Store> store;
  ASSERT_EQ(Store::Open(qmgr, store), 0);
  ASSERT_EQ(store->DefineChannel(def, true), 0) << def.name;
}

MQLONG MqTest::Depth(const std::string& qmgr, const std::string& queue) {
  std::unique_ptr<Store> store;
  MQLONG depth = -1;
  if (Store::Open(qmgr, store) == 0) store->Depth(queue, depth);
  return depth;
}

std::vector<Message> MqTest::Messages(const std::string& qmgr, const std::string& queue) {
  std::vector<Message> all;
  std::unique_ptr<Store> store;
  if (Store::Open(qmgr, store) != 0) return all;
  Position at;
  Message m;
  while (store->Browse(queue, at, Match{}, m) == 0) {
    all.push_back(m);
    at = Position{m.priority, m.id};
  }
  return all;
}

std::vector<std::string> MqTest::Bodies(const std::string& qmgr, const std::string& queue) {
  std::vector<std::string> bodies;
  for (const Message& m : Messages(qmgr, queue)) bodies.emplace_back(m.body.begin(), m.body.end());
  return bodies;
}

Connected::Connected(const std::string& qmgr) {
  char name[MQ_Q_MGR_NAME_LENGTH];
  SetField(name, qmgr);
  MQLONG cc;
  MQCONN(name, &hconn_, &cc, &reason_);
}

Connected::~Connected() {
  if (reason_ != MQRC_NONE) return;
  MQLONG cc, reason;
  MQDISC(&hconn_, &cc, &reason);
}

MQHOBJ Connected::Open(const std::string& queue, MQLONG options, const std::string& qmgr_name) {
  MQOD od = {MQOD_DEFAULT};
  SetField(od.ObjectName, queue);
  SetField(od.ObjectQMgrName, qmgr_name);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc, reason;
  MQOPEN(hconn_, &od, options, &hobj, &cc, &reason);
  EXPECT_EQ(reason, MQRC_NONE) << "open " << queue;
  return hobj;
}

void Connected::Close(MQHOBJ& hobj) {
  MQLONG cc, reason;
  MQCLOSE(hconn_, &hobj, MQCO_NONE, &cc, &reason);
  EXPECT_EQ(reason, MQRC_NONE);
}

MQLONG Connected::Put(MQHOBJ hobj, const std::string& body, MQMD* md, MQLONG options) {
  MQMD own = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = options;
  MQLONG cc, reason;
  MQPUT(hconn_, hobj, md != nullptr ? md : &own, &pmo, static_cast<MQLONG>(body.size()),
        const_cast<char*>(body.data()), &cc, &reason);
  return reason;
}

MQLONG Connected::EndUnitOfWork(bool commit) {
  MQLONG cc, reason;
  (commit ? MQCMIT : MQBACK)(hconn_, &cc, &reason);
  return reason;
}

MQLONG Connected::Put1(const std::string& queue, const std::string& body, MQMD* md, MQLONG options,
                       const std::string& qmgr_name) {
  MQOD od = {MQOD_DEFAULT};
  SetField(od.ObjectName, queue);
  SetField(od.ObjectQMgrName, qmgr_name);
  MQMD own = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = options;
  MQLONG cc, reason;
  MQPUT1(hconn_, &od, md != nullptr ? md : &own, &pmo, static_cast<MQLONG>(body.size()),
         const_cast<char*>(body.data()), &cc, &reason);
  return reason;
}

MQLONG Connected::Get(MQHOBJ hobj, MQLONG options, MQLONG capacity, std::string& body, MQLONG& length, MQMD* md,
                      MQLONG wait_ms) {
  MQMD own = {MQMD_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Options = options;
  gmo.WaitInterval = wait_ms;
  std::string buffer(static_cast<size_t>(capacity), '\0');
  MQLONG cc, reason;
  length = -1;
  MQGET(hconn_, hobj, md != nullptr ? md : &own, &gmo, capacity, buffer.data(), &length, &cc, &reason);
  EXPECT_EQ(cc, reason == 0 ? MQCC_OK : (reason == 2079 || reason == 2119 || reason == 2120 ? 1 : 2));
  body = length >= 0 ? buffer.substr(0, static_cast<size_t>(std::min(length, capacity))) : std::string();
  return reason;
}

std::string Text(const char* field, size_t width) { return FieldText(field, width); }

pid_t StartChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace guard::mq::testing
