// The embedded queue manager of the MQ benchmarks: a private root for the
// run, queue managers made in it, and one connection.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/mq/channel_agent.h"
#include "platform/mq/mqi.h"
#include "platform/mq/names.h"
#include "platform/mq/store.h"
#include "tests/support/temp_dir.h"

namespace guard::bench {

// A private queue-manager root for the run, removed at the end.
class Root {
 public:
  Root() { setenv("PELORINE_MQ_ROOT", dir_.path().c_str(), 1); }
  const std::string& path() const { return dir_.path(); }

 private:
  guard::testing::TempDir dir_;
};

// Makes a queue manager under the root with these local queues.
inline void CreateQueueManager(const char* qmgr, std::initializer_list<const char*> queues) {
  guard::mq::Store::Create(qmgr, 819);
  std::unique_ptr<guard::mq::Store> store;
  guard::mq::Store::Open(qmgr, store);
  for (const char* name : queues) {
    guard::mq::QueueDef q;
    q.name = name;
    store->DefineQueue(q, false);
  }
}

struct Connection {
  explicit Connection(const char* qmgr) {
    MQLONG cc, reason;
    MQCONN(qmgr, &hconn, &cc, &reason);
  }
  ~Connection() {
    MQLONG cc, reason;
    MQDISC(&hconn, &cc, &reason);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  MQHOBJ Open(const char* queue, MQLONG options) {
    MQOD od = {MQOD_DEFAULT};
    guard::mq::SetField(od.ObjectName, queue);
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQLONG cc, reason;
    MQOPEN(hconn, &od, options, &hobj, &cc, &reason);
    return hobj;
  }
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
};

// QM1 and QM2 under the root, with the channel TO.QM2 from QM1's
// transmission queue QM2 to QM2's queue TARGET; `messageExit` (none when
// empty) with its data and `securityExit` (none when empty) at both ends.
inline void CreateChannelPair(const std::string& messageExit = "", const std::string& exitData = "",
                              const std::string& securityExit = "") {
  guard::mq::Store::Create("QM1", 819);
  guard::mq::Store::Create("QM2", 819);
  std::unique_ptr<guard::mq::Store> one, two;
  guard::mq::Store::Open("QM1", one);
  guard::mq::Store::Open("QM2", two);
  guard::mq::QueueDef xmitq;
  xmitq.name = "QM2";
  xmitq.usage = MQUS_TRANSMISSION;
  one->DefineQueue(xmitq, false);
  guard::mq::QueueDef target;
  target.name = "TARGET";
  two->DefineQueue(target, false);
  guard::mq::ChannelDef sdr;
  sdr.name = "TO.QM2";
  sdr.type = MQCHT_SENDER;
  sdr.connection = "QM2";
  sdr.xmit_queue = "QM2";
  sdr.message_exit = messageExit;
  sdr.message_data = exitData;
  sdr.security_exit = securityExit;
  one->DefineChannel(sdr, false);
  guard::mq::ChannelDef rcvr;
  rcvr.name = "TO.QM2";
  rcvr.type = MQCHT_RECEIVER;
  rcvr.message_exit = messageExit;
  rcvr.message_data = exitData;
  rcvr.security_exit = securityExit;
  two->DefineChannel(rcvr, false);
}

// Puts `batch` messages of `size` bytes for TARGET on QM2 on QM1.
inline void PutBatch(int batch, size_t size) {
  std::vector<char> body(size, 'c');
  Connection c("QM1");
  MQOD od = {MQOD_DEFAULT};
  guard::mq::SetField(od.ObjectName, "TARGET");
  guard::mq::SetField(od.ObjectQMgrName, "QM2");
  MQHOBJ q = MQHO_UNUSABLE_HOBJ;
  MQLONG cc, reason;
  MQOPEN(c.hconn, &od, MQOO_OUTPUT, &q, &cc, &reason);
  for (int i = 0; i < batch; ++i) {
    MQMD md = {MQMD_DEFAULT};
    MQPMO pmo = {MQPMO_DEFAULT};
    MQPUT(c.hconn, q, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &reason);
  }
}

// Runs the channel TO.QM2 until its transmission queue is empty; the time it
// took is added to `seconds`.
inline guard::mq::ChannelResult RunChannel(double& seconds) {
  static const std::atomic<bool> kNoStop{false};
  auto start = std::chrono::steady_clock::now();
  guard::mq::ChannelResult result = guard::mq::StartChannel("QM1", "TO.QM2", kNoStop);
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace guard::bench
