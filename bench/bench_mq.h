// The embedded queue manager of the MQ benchmarks: a private root for the
// run, queue managers made in it, and one connection.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/mq/mqi.h"
#include "platform/mq/names.h"
#include "platform/mq/store.h"

namespace guard::bench {

// A private root for the run, removed at the end.
class Root {
 public:
  Root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mqbench.XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    setenv("PELORINE_MQ_ROOT", path_.c_str(), 1);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
