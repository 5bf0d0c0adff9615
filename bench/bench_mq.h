// The embedded queue manager of the MQ benchmarks: a private root for the
// run, queue managers made in it, and one connection.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <memory>
#include <string>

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

}  // namespace guard::bench
