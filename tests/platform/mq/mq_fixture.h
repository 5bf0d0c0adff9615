// Shared set-up of the queue manager tests: a private root directory per
// test and small helpers around the MQI calls.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/mq/mqi.h"
#include "platform/mq/store.h"
#include "tests/platform/mq/serving_agent.h"
#include "tests/support/temp_dir.h"

namespace guard::mq::testing {

class MqTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return dir_.path(); }
  const guard::testing::TempDir& dir() const { return dir_; }

  void CreateQmgr(const std::string& name, MQLONG ccsid = 819);
  void DefineLocal(const std::string& qmgr, const std::string& queue, MQLONG usage = MQUS_NORMAL);
  void DefineQueue(const std::string& qmgr, const QueueDef& def);
  void DefineChannel(const std::string& qmgr, const ChannelDef& def);
  MQLONG Depth(const std::string& qmgr, const std::string& queue);
  // Every message on a queue, front to back, left in place; their bodies.
  std::vector<Message> Messages(const std::string& qmgr, const std::string& queue);
  std::vector<std::string> Bodies(const std::string& qmgr, const std::string& queue);

 private:
  guard::testing::TempDir dir_;
};

// One connection made for the length of a scope.
class Connected {
 public:
  explicit Connected(const std::string& qmgr);
  ~Connected();
  MQHCONN h() const { return hconn_; }
  MQLONG reason() const { return reason_; }

  MQHOBJ Open(const std::string& queue, MQLONG options, const std::string& qmgr_name = "");
  void Close(MQHOBJ& hobj);
  // Puts a message; returns the reason.
  MQLONG Put(MQHOBJ hobj, const std::string& body, MQMD* md = nullptr, MQLONG options = MQPMO_NONE);
  MQLONG Put1(const std::string& queue, const std::string& body, MQMD* md = nullptr, MQLONG options = MQPMO_NONE,
              const std::string& qmgr_name = "");
  // MQCMIT, or MQBACK; returns the reason.
  MQLONG EndUnitOfWork(bool commit);
  // Gets with the given options into a buffer of `capacity`; returns the reason.
  MQLONG Get(MQHOBJ hobj, MQLONG options, MQLONG capacity, std::string& body, MQLONG& length, MQMD* md = nullptr,
             MQLONG wait_ms = 0);

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQLONG reason_ = MQRC_NONE;
};

std::string Text(const char* field, size_t width);

// Starts `body` in a forked child that ends with its result; the caller
// collects it with WaitChild. Fork only while this process runs one thread.
pid_t StartChild(const std::function<int()>& body);
// The child's exit code, or -1 when a signal ended it.
int WaitChild(pid_t pid);

}  // namespace guard::mq::testing
